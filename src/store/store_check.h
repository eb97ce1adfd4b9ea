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

#include "platform/store_file.h"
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

/// How CheckStoreInParts cuts a store in two.
struct PartsPlan {
  /// The largest read, each part's buffer.
  size_t piece_size = size_t{256} << 10;
  /// Not 0: the second part starts here, wherever that is. 0: at the first
  /// line past the middle that starts as the list's first entry does, in
  /// its indentation, within a few megabytes.
  uint64_t cut = 0;
};

/// How a CheckStoreInParts went.
struct PartsReport {
  /// Where the second part started; 0 when it did not.
  uint64_t cut = 0;
  /// Whether the second part's check was taken as it was: the first part
  /// ended just before a value, in the state the second started in.
  bool merged = false;
};

/// CheckStore over `file`, of `size` bytes, in two parts each checked on
/// its own thread into its own buffer: the first on this one, the second
/// from a cut at the start of a line where an entry of the list seems to
/// start, as if in the state where the first entry started. Where the first
/// part ends in that very state, the second's findings go on from the
/// first's; anywhere else the pass reads on past the cut on this thread.
/// Either way the outcome, the failure's text and the index are those of
/// CheckStore. Only a check without an index, or with a filter, and
/// without kept bytes, is cut, and only a store of at least four pieces
/// (or with `plan.cut`); the rest is CheckStore.
CheckResult CheckStoreInParts(StoreFile* file, uint64_t size,
                              const CheckOptions& options, StoreIndex* index,
                              std::string* err, const PartsPlan& plan = {},
                              PartsReport* report = nullptr);

}  // namespace certlift

#endif  // CERTLIFT_STORE_CHECK_H_
