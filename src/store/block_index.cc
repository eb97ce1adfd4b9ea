#include "store/block_index.h"

#include <algorithm>

namespace certlift {

BlockIndexer::BlockIndexer(StoreIndex* index, std::string_view filter,
                           KeptBytes* keep)
    : index_(index), keep_(keep), filtered_(!filter.empty()), match_(filter) {
  *index_ = StoreIndex();
}

void BlockIndexer::Hash(const char* begin, const char* end) {
  size_t n = static_cast<size_t>(end - begin);
  sum_.Add(begin, n);
  if (keep_) keep_->Append(begin, n);
}

void BlockIndexer::Flush(const char* at) {
  if (lazy_) {
    lazy_ = false;
    hashing_ = true;
    mark_ = lazy_begin_;
  }
  if (in_gap_) {
    // The gap's bytes leave the window: the block is summed up to its last
    // entry's end, and they are kept aside.
    if (gap_begin_) {
      Hash(mark_, gap_begin_);
      hashing_ = false;
      gap_.clear();
      mark_ = gap_begin_;
      gap_begin_ = nullptr;
    }
    gap_.append(mark_, std::min(static_cast<size_t>(at - mark_),
                                StoreIndex::kMaxGap + 1 - gap_.size()));
    if (gap_.size() > StoreIndex::kMaxGap) CloseBlock();
  } else if (hashing_) {
    Hash(mark_, at);
  }
  mark_ = at;
}

void BlockIndexer::EntryStart(const char* at, uint64_t offset) {
  match_.Clear();
  if (in_gap_) {
    // The block goes on with the few bytes between its entries.
    if (gap_begin_ &&
        static_cast<size_t>(at - gap_begin_) <= StoreIndex::kMaxGap) {
      in_gap_ = false;
      gap_begin_ = nullptr;
      return;
    }
    if (!gap_begin_) {
      Flush(at);  // takes in the gap's last bytes, or ends the block
      if (in_gap_) {
        Hash(gap_.data(), gap_.data() + gap_.size());
        in_gap_ = false;
        hashing_ = true;
        mark_ = at;
        return;
      }
    }
    CloseBlock();
  }
  block_ = {offset, 0, 0, 0};
  sum_.Reset();
  if (keep_) block_kept_ = keep_->size();
  if (!filtered_) {
    hashing_ = true;
    mark_ = at;
  } else {
    lazy_ = true;
    lazy_begin_ = at;
  }
}

void BlockIndexer::EntryEnd(const char* at, uint64_t offset) {
  ++index_->entries;
  ++block_.count;
  bool keep = !filtered_ || match_.Selected();
  if (!keep) {
    hashing_ = lazy_ = false;
    if (keep_) keep_->Truncate(block_kept_);
    return;
  }
  ++index_->selected;
  block_.size = offset - block_.offset;
  // What follows the entry is taken in only if the block goes on.
  if (filtered_ || block_.count >= StoreIndex::kBlockEntries ||
      block_.size >= StoreIndex::kBlockBytes) {
    Flush(at);
    hashing_ = false;
    block_.checksum = sum_.Value();
    index_->blocks.push_back(block_);
    return;
  }
  in_gap_ = true;
  gap_begin_ = at;
}

void BlockIndexer::CloseBlock() {
  if (!in_gap_) return;
  if (gap_begin_) Hash(mark_, gap_begin_);
  in_gap_ = hashing_ = false;
  gap_begin_ = nullptr;
  block_.checksum = sum_.Value();
  index_->blocks.push_back(block_);
}

void BlockIndexer::Reset() {
  index_->blocks.clear();
  index_->entries = 0;
  index_->selected = 0;
  if (keep_) keep_->Truncate(0);
  hashing_ = lazy_ = in_gap_ = false;
  gap_begin_ = nullptr;
}

}  // namespace certlift
