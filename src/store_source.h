// How the checking pass is fed the store's bytes, and where the export
// reads them again: read ahead on a second thread from a file, or as they
// arrive from a store that can be read only once, whose selected entries
// the pass then keeps.
#ifndef CERTLIFT_STORE_SOURCE_H_
#define CERTLIFT_STORE_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "disk_interface.h"
#include "store_check.h"

namespace certlift {

/// Reads a store from its start in pieces of `piece_size` bytes on a
/// thread of its own, up to `depth` pieces ahead of the one the pass
/// checks, so that reading and checking overlap. The thread ends with the
/// source.
class ReadAhead : public PieceSource {
 public:
  ReadAhead(StoreFile* file, size_t piece_size, size_t depth);
  ~ReadAhead() override;

  bool Next(std::string_view* piece, std::string* err) override;

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool ok = true;
    std::string err;
  };

  void Fill();

  StoreFile* file_;
  size_t piece_size_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pieces read, handed to the pass and given back by it, so far.
  uint64_t filled_ = 0;
  uint64_t taken_ = 0;
  uint64_t released_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

/// Reads a store from its start on the calling thread, a piece of at most
/// `piece_size` bytes at a time: for a sequential store, whose reads may
/// wait on a writer, each piece is what has arrived.
class ReadInTurn : public PieceSource {
 public:
  ReadInTurn(StoreFile* file, size_t piece_size)
      : file_(file),
        buffer_(std::make_unique_for_overwrite<char[]>(piece_size)),
        size_(piece_size) {}

  bool Next(std::string_view* piece, std::string* err) override;

 private:
  StoreFile* file_;
  std::unique_ptr<char[]> buffer_;
  size_t size_;
  uint64_t offset_ = 0;
};

/// The blocks of `index` served from `kept`, the bytes the pass kept of
/// them (CheckOptions::keep): a StoreFile that answers reads of whole
/// blocks, or of bytes within one, and of nothing else.
std::unique_ptr<StoreFile> KeptStore(const StoreIndex& index, KeptBytes kept,
                                     FileIdentity identity);

}  // namespace certlift

#endif  // CERTLIFT_STORE_SOURCE_H_
