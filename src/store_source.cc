/*
 * Reads a store ahead on a second thread or in turn on the caller's, and serves kept blocks as a
 * store. In ReadAhead, Fill reads into a ring of slots and Next hands them out. The mutex guards
 * three counters, with released_ <= taken_ <= filled_, that decide which thread may use a slot;
 * the file is read outside the lock, so that checking can go on meanwhile.
 */
#include "store_source.h"

#include <algorithm>

namespace certlift {

ReadAhead::ReadAhead(StoreFile* file, size_t piece_size, size_t depth)
    : file_(file), piece_size_(piece_size), slots_(std::max<size_t>(depth, 1)) {
  for (Slot& slot : slots_)
    slot.data = std::make_unique_for_overwrite<char[]>(piece_size);
  // Started last, since Fill uses the slots and their buffers at once.
  reader_ = std::thread(&ReadAhead::Fill, this);
}

ReadAhead::~ReadAhead() {
  {
    // Set under the lock so that Fill cannot miss it between testing its condition and going to
    // sleep. The join then waits for a read already under way to return.
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void ReadAhead::Fill() {
  uint64_t offset = 0;
  for (uint64_t n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      // Piece n reuses the slot of piece n - slots_.size(), so that one must have been given back:
      // with two slots, piece 2 waits until released_ is 1.
      changed_.wait(hold,
                    [&] { return stop_ || n - released_ < slots_.size(); });
      if (stop_) return;
    }
    // The slot is this thread's alone until it is counted as filled.
    Slot& slot = slots_[n % slots_.size()];
    slot.size = 0;
    slot.ok = file_->ReadAt(offset, slot.data.get(), piece_size_, &slot.size,
                            &slot.err);
    offset += slot.size;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      filled_ = n + 1;
    }
    changed_.notify_all();
    if (!slot.ok || slot.size == 0) return;
  }
}

bool ReadAhead::Next(std::string_view* piece, std::string* err) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The piece handed out last is given back.
  if (released_ < taken_) {
    released_ = taken_;
    changed_.notify_all();
  }
  changed_.wait(hold, [&] { return filled_ > taken_; });
  const Slot& slot = slots_[taken_ % slots_.size()];
  // The end, and a failure, are the last piece read: they stay.
  if (!slot.ok) {
    *err = slot.err;
    return false;
  }
  *piece = std::string_view(slot.data.get(), slot.size);
  // An empty piece is not counted as taken, so filled_ stays above taken_ and later calls find the
  // same end without waiting for a thread that has finished.
  if (slot.size > 0) ++taken_;
  return true;
}

bool ReadInTurn::Next(std::string_view* piece, std::string* err) {
  size_t got = 0;
  if (!file_->ReadAt(offset_, buffer_.get(), size_, &got, err)) return false;
  offset_ += got;
  *piece = std::string_view(buffer_.get(), got);
  return true;
}

namespace {

struct KeptStoreFile : StoreFile {
  KeptStoreFile(const StoreIndex& index, KeptBytes kept)
      : kept_(std::move(kept)) {
    uint64_t at = 0;
    for (const EntryBlock& block : index.blocks) {
      starts_.push_back({block.offset, block.size, at});
      at += block.size;
    }
  }

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string*) override {
    *got = 0;
    // For blocks at 100 (50 bytes) and 300 (20 bytes), a read of 100 bytes at 310 finds the
    // second, gets the 10 bytes left in it and copies them from kept position 50 + 10 = 60.
    auto after = std::upper_bound(
        starts_.begin(), starts_.end(), offset,
        [](uint64_t o, const Start& s) { return o < s.offset; });
    if (after == starts_.begin()) return true;
    const Start& s = *(after - 1);
    // The offset falls in the gap after this block, or past the last one.
    if (offset >= s.offset + s.size) return true;
    *got = static_cast<size_t>(
        std::min<uint64_t>(size, s.offset + s.size - offset));
    kept_.Copy(s.kept + (offset - s.offset), buf, *got);
    return true;
  }

 private:
  struct Start {
    uint64_t offset;  // in the store
    uint64_t size;
    uint64_t kept;  // among the kept bytes
  };
  KeptBytes kept_;
  std::vector<Start> starts_;
};

}  // namespace

std::unique_ptr<StoreFile> KeptStore(const StoreIndex& index, KeptBytes kept,
                                     FileIdentity identity) {
  auto store = std::make_unique<KeptStoreFile>(index, std::move(kept));
  store->identity = identity;
  return store;
}

}  // namespace certlift
