/*
 * Serves store reads from contents held in memory, and folds the write and close codes of an
 * output file into one verdict and message.
 */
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
    // At or past the end the read succeeds with `got` 0; otherwise it is cut short: of 10 bytes, 8
    // asked at offset 6 give 4.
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

bool FileOutcome(const std::string& name, long write_error, long close_error,
                 std::string* err) {
  // Tested before the other codes, because kShortWrite is not a system error that SystemReason
  // could put into words.
  if (write_error == kShortWrite) {
    *err = "short write";
    return false;
  }
  if (write_error != 0) {
    *err = "write " + name + ": " + SystemReason(write_error);
    return false;
  }
  if (close_error != 0) {
    *err = "close " + name + ": " + SystemReason(close_error);
    return false;
  }
  return true;
}

std::unique_ptr<StoreFile> StoreInMemory(FileContents contents) {
  return std::make_unique<MemoryStoreFile>(std::move(contents));
}

}  // namespace certlift
