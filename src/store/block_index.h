// The block index: where the entries of the store's list of entries lie,
// in blocks that the export reads again one at a time, with the checksum
// of each block's bytes, and, for a store that cannot be read again, those
// bytes themselves. The checking pass tells it where entries start and end
// as it walks the store, and before the bytes it looks at move on.
#ifndef CERTLIFT_BLOCK_INDEX_H_
#define CERTLIFT_BLOCK_INDEX_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/checksum.h"
#include "store/entry_filter.h"
#include "store/kept_bytes.h"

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
  size_t count;
};

/// Where the entries of the list that stands lie: blocks of at most
/// kBlockEntries entries that end once they reach kBlockBytes bytes (a
/// larger entry is a block of its own), or before more than kMaxGap bytes
/// between two entries. With a filter, only the entries it selects are
/// noted, each in a block of its own.
struct StoreIndex {
  /// Small enough that a renewal, which changes one entry, has the run
  /// compare the files of few others (certlift-watch remembers the rest).
  static constexpr size_t kBlockEntries = 16;
  static constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
  static constexpr size_t kMaxGap = size_t{64} << 10;

  std::vector<EntryBlock> blocks;
  /// Entries in the list, selected or not.
  size_t entries = 0;
  /// Entries the blocks hold: the whole list, or those the filter selected.
  size_t selected = 0;
  /// Whether the store has the resolver's list of entries at all.
  bool listed = false;
};

/// Builds a StoreIndex from the events of a walk over the store's bytes.
/// The walk looks at its bytes through a window that moves on; positions
/// are given as pointers into the window, with their offsets in the store
/// where a block needs them. The window's bytes must stay where they are
/// until Leave is called.
class BlockIndexer {
 public:
  /// Fills `index` (emptied first). With a `filter`, notes only the entries
  /// that EntryMatch selects; with `keep`, keeps the blocks' bytes there,
  /// one block after another.
  BlockIndexer(StoreIndex* index, std::string_view filter, KeptBytes* keep);

  /// Whether the entries' names are wanted (Names), to apply a filter.
  bool filtered() const { return filtered_; }
  /// The filter's verdict on the entry being read, fed its names.
  EntryMatch* Names() { return &match_; }

  /// The window is about to move on: its bytes before `at` are passed, and
  /// all of them may go away.
  void Leave(const char* at) { Flush(at); }
  /// The window now starts at `begin`, with the byte after the last one
  /// passed.
  void Enter(const char* begin) { mark_ = begin; }
  /// An entry of the list starts at `at`, `offset` bytes into the store.
  void EntryStart(const char* at, uint64_t offset);
  /// The entry ends just before `at`, `offset` bytes into the store.
  void EntryEnd(const char* at, uint64_t offset);
  /// The list of entries is complete.
  void ListEnd() {
    index_->listed = true;
    CloseBlock();
  }
  /// The list of entries was emptied, or another takes its place: nothing
  /// noted so far stands.
  void Reset();

 private:
  /// Sums the bytes passed since the last call into the open block, or
  /// sets aside those between two entries.
  void Flush(const char* at);
  /// Adds [begin, end) to the open block's checksum and kept bytes.
  void Hash(const char* begin, const char* end);
  /// Notes the open block, which ends where its last entry ends.
  void CloseBlock();

  StoreIndex* index_;
  KeptBytes* keep_;
  bool filtered_;
  EntryMatch match_;

  // Within the open block, the checksum covers the bytes up to mark_.
  bool hashing_ = false;
  const char* mark_ = nullptr;
  // With a filter, the checksum of an entry is put off until it is known
  // to be selected: most are not, and their bytes need no sum. lazy_begin_
  // is where the entry starts in the window.
  bool lazy_ = false;
  const char* lazy_begin_ = nullptr;
  Checksum sum_;
  EntryBlock block_{};
  // Where the open block starts among the kept bytes.
  uint64_t block_kept_ = 0;
  // Past the open block's last entry (in_gap_), the bytes up to the next
  // entry join the block only when that entry starts and they are at most
  // kMaxGap. While they are in the window, gap_begin_ is where they begin
  // and the checksum simply runs on; once the window moves on, they are
  // kept in gap_.
  bool in_gap_ = false;
  const char* gap_begin_ = nullptr;
  std::string gap_;
};

}  // namespace certlift

#endif  // CERTLIFT_BLOCK_INDEX_H_
