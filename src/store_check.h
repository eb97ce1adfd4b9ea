// The checking pass: applies every decoding rule of the store to its bytes,
// given in pieces, without building records, and notes where the entries
// stand so that they can be read again a block at a time.
#ifndef CERTLIFT_STORE_CHECK_H_
#define CERTLIFT_STORE_CHECK_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace certlift {

/// Consecutive entries of the list of entries: their bytes in the store
/// and the checksum of those bytes (Checksum). The bytes run from the first
/// entry's first byte to the last entry's last byte, the separators between
/// them included; a block ends before a long run of whitespace between two
/// entries, so that whitespace never costs memory.
struct EntryBlock {
  uint64_t offset;
  uint64_t size;
  uint64_t checksum;
  size_t first;  ///< number of the first entry in the list
  size_t count;
};

/// Where the entries of the list that stands lie: blocks of at most
/// kBlockEntries entries that end once they reach kBlockBytes bytes (a
/// larger entry is a block of its own). With a filter, only the entries
/// it selects are noted, each in a block of its own.
struct StoreIndex {
  static constexpr size_t kBlockEntries = 128;
  static constexpr uint64_t kBlockBytes = uint64_t{1} << 20;

  std::vector<EntryBlock> blocks;
  /// Entries in the list, selected or not.
  size_t entries = 0;
  /// Entries the blocks hold: the whole list, or those the filter selected.
  size_t selected = 0;
};

/// Bytes kept in order in chunks that never move, so that keeping more
/// never copies what is kept.
class KeptBytes {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;

  void Append(const char* p, size_t n);
  /// Drops every byte from position `size` on.
  void Truncate(uint64_t size);
  /// Copies the `n` bytes from position `at` on, which must be kept.
  void Copy(uint64_t at, char* out, size_t n) const;
  uint64_t size() const { return size_; }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  uint64_t size_ = 0;
};

/// What the pass notes besides checking.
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
