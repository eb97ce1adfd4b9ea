/*
 * Gives out a store's bytes in three ways: piece by piece through one reused buffer, from content
 * held in memory, or from the bytes kept of an index's blocks. The two StoreFile types answer a
 * read where they hold nothing with success and zero bytes. ReadInTurn hands such a read on as an
 * empty piece, which its caller takes as the end.
 */
#include "store/store_source.h"

#include <string.h>

#include <algorithm>

namespace certlift {

bool ReadInTurn::Next(std::string_view* piece, std::string* err) {
  size_t got = 0;
  if (!file_->ReadAt(offset_, buffer_.data(), buffer_.size(), &got, err))
    return false;
  offset_ += got;
  *piece = std::string_view(buffer_.data(), got);
  return true;
}

namespace {

struct KeptStoreFile : StoreFile {
  KeptStoreFile(const StoreIndex& index, KeptBytes kept)
      : kept_(std::move(kept)) {
    // The kept bytes lie block after block without gaps, so a block's place among them is the sum
    // of the sizes before it: blocks of 50 and 20 bytes get 0 and 50.
    uint64_t at = 0;
    for (const EntryBlock& block : index.blocks) {
      starts_.push_back({block.offset, block.size, at});
      at += block.size;
    }
  }

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string*) override {
    *got = 0;
    // The candidate is the last block starting at or before the offset, so the search needs the
    // blocks in ascending order of offset.
    auto after = std::upper_bound(
        starts_.begin(), starts_.end(), offset,
        [](uint64_t o, const Start& s) { return o < s.offset; });
    if (after == starts_.begin()) return true;
    const Start& s = *(after - 1);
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

struct BytesStoreFile : StoreFile {
  explicit BytesStoreFile(std::string_view content) : content_(content) {}

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string*) override {
    *got = 0;
    // Tested first because the subtraction below would wrap around for an offset past the end.
    if (offset < content_.size()) {
      *got = static_cast<size_t>(
          std::min<uint64_t>(size, content_.size() - offset));
      memcpy(buf, content_.data() + offset, *got);
    }
    return true;
  }

 private:
  std::string_view content_;
};

}  // namespace

std::unique_ptr<StoreFile> BytesStore(std::string_view content) {
  return std::make_unique<BytesStoreFile>(content);
}

std::unique_ptr<StoreFile> KeptStore(const StoreIndex& index, KeptBytes kept,
                                     FileIdentity identity) {
  auto store = std::make_unique<KeptStoreFile>(index, std::move(kept));
  store->identity = identity;
  return store;
}

}  // namespace certlift
