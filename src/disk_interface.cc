#include "disk_interface.h"

#include <string.h>

#include <algorithm>

namespace certlift {

namespace {

struct MemoryStoreFile : StoreFile {
  explicit MemoryStoreFile(FileContents contents)
      : contents_(std::move(contents)) {}

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string*) override {
    std::string_view data = contents_.data;
    *got = 0;
    if (offset < data.size()) {
      *got = std::min<size_t>(size, data.size() - offset);
      memcpy(buf, data.data() + offset, *got);
    }
    return true;
  }

 private:
  FileContents contents_;
};

}  // namespace

std::unique_ptr<StoreFile> StoreInMemory(FileContents contents) {
  return std::make_unique<MemoryStoreFile>(std::move(contents));
}

}  // namespace certlift
