// What certlift-watch remembers of its last export: the blocks of the store
// whose every entry that export left on disk exactly as the store says, so
// that the next run neither reads nor compares them again. Only a caller
// that knows nobody else touched the output files since may keep it.
#ifndef CERTLIFT_EXPORT_MEMORY_H_
#define CERTLIFT_EXPORT_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <compare>
#include <vector>

#include "store/block_index.h"

namespace certlift {

/// What tells a block of the store from another: the checksum of its
/// bytes, their count and the entries they hold.
struct BlockKey {
  uint64_t checksum = 0;
  uint64_t size = 0;
  size_t count = 0;
  friend bool operator==(const BlockKey&, const BlockKey&) = default;
  friend auto operator<=>(const BlockKey&, const BlockKey&) = default;
};

/// The key of `block`.
BlockKey KeyOf(const EntryBlock& block);

/// A block as a run left it: its key, the hashes of its entries' main names
/// (FileNameHash), one per entry in order, and whether each of its entries
/// ended with both files on disk as the store says, in the watched folder, with
/// nothing logged.
struct BlockOutcome {
  BlockKey key;
  std::vector<size_t> names;
  bool clean = false;
};

/// The blocks of the last export that need no second look, sorted by key.
/// No two of them share a main name.
struct ExportMemory {
  std::vector<BlockOutcome> blocks;
};

/// The remembered block with `key`, or null.
const BlockOutcome* Recall(const ExportMemory& memory, const BlockKey& key);

/// Forgets every block: the next run compares everything.
void Forget(ExportMemory* memory);

/// The memory a run leaves, from what became of each of its blocks: the
/// clean ones whose main names no other block of the run has (of entries
/// sharing a main name, the last one written decides both files, so none
/// of them may be passed over).
ExportMemory Remember(std::vector<BlockOutcome> outcomes);

/// Which of a run's blocks it may pass over: `recalled[i]` is block i's
/// remembered outcome (null when it is not remembered) and `fresh[i]` the
/// main names of a block that is not. A remembered block is passed over
/// only when no block that will be exported has one of its main names;
/// a block taken back for that is exported, and its names count in turn.
std::vector<bool> PlanSkips(const std::vector<const BlockOutcome*>& recalled,
                            const std::vector<std::vector<size_t>>& fresh);

}  // namespace certlift

#endif  // CERTLIFT_EXPORT_MEMORY_H_
