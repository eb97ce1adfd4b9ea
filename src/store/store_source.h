// How the checking pass is fed the store's bytes, and where the export
// reads them again: read in turn from a file, or as they arrive from a
// store that can be read only once, whose selected entries the pass then
// keeps.
#ifndef CERTLIFT_STORE_SOURCE_H_
#define CERTLIFT_STORE_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/aligned_buffer.h"
#include "platform/disk_interface.h"
#include "store/kept_bytes.h"
#include "store/store_check.h"

namespace certlift {

/// Reads a store from its start on the calling thread, a piece of at most
/// `piece_size` bytes at a time, into one page-aligned buffer that each
/// piece reuses; from a sequential store, whose reads may wait on a writer,
/// each piece is what has arrived.
class ReadInTurn : public PieceSource {
 public:
  ReadInTurn(StoreFile* file, size_t piece_size)
      : file_(file), buffer_(piece_size) {}

  bool Next(std::string_view* piece, std::string* err) override;

 private:
  StoreFile* file_;
  AlignedBuffer buffer_;
  uint64_t offset_ = 0;
};

/// The blocks of `index` served from `kept`, the bytes the pass kept of
/// them (CheckOptions::keep): a StoreFile that answers reads of whole
/// blocks, or of bytes within one, and of nothing else.
std::unique_ptr<StoreFile> KeptStore(const StoreIndex& index, KeptBytes kept,
                                     FileIdentity identity);

/// The bytes of `content`, which must outlive it, as a store read at
/// offsets.
std::unique_ptr<StoreFile> BytesStore(std::string_view content);

}  // namespace certlift

#endif  // CERTLIFT_STORE_SOURCE_H_
