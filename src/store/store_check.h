// The checking pass: applies every decoding rule of the store to its bytes,
// given in pieces, without building records, and tells the block index
// (block_index.h) where the entries start and end, so that they can be read
// again a block at a time.
#ifndef CERTLIFT_STORE_CHECK_H_
#define CERTLIFT_STORE_CHECK_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/block_index.h"
#include "store/kept_bytes.h"

namespace certlift {

/// What the pass notes besides checking, through a BlockIndexer.
struct CheckOptions {
  /// Build the index at all; without it the pass only checks.
  bool index = false;
  /// Not empty: note only the entries that EntryMatch selects with this
  /// filter.
  std::string_view filter;
  /// Not null: the bytes of the blocks of the index, one after another,
  /// are kept here as the pass goes, for a store that cannot be read again.
  KeptBytes* keep = nullptr;
};

/// Supplies the store's bytes in order, one piece at a time.
struct PieceSource {
  virtual ~PieceSource() = default;
  /// Sets `piece` to the next bytes; an empty piece means the end. They
  /// stay valid until the next call. On failure sets `err` and returns
  /// false.
  virtual bool Next(std::string_view* piece, std::string* err) = 0;
};

enum class CheckResult {
  Valid,
  Unreadable,  ///< the source failed; `err` is its text
  Invalid,     ///< a decoding rule failed; `err` is the decoder's text
};

/// Checks the whole store that `source` yields and fills `index` (emptied
/// first) as `options` ask.
CheckResult CheckStore(PieceSource* source, const CheckOptions& options,
                       StoreIndex* index, std::string* err);

/// CheckStore over content cut into `pieces`, in order; empty pieces are
/// passed over.
CheckResult CheckStorePieces(const std::vector<std::string_view>& pieces,
                             const CheckOptions& options, StoreIndex* index,
                             std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_STORE_CHECK_H_
