#include "export/export_memory.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace certlift {

BlockKey KeyOf(const EntryBlock& block) {
  return {block.checksum, block.size, block.count};
}

const BlockOutcome* Recall(const ExportMemory& memory, const BlockKey& key) {
  auto at = std::lower_bound(
      memory.blocks.begin(), memory.blocks.end(), key,
      [](const BlockOutcome& b, const BlockKey& k) { return b.key < k; });
  return at != memory.blocks.end() && at->key == key ? &*at : nullptr;
}

void Forget(ExportMemory* memory) { memory->blocks.clear(); }

ExportMemory Remember(std::vector<BlockOutcome> outcomes) {
  // How many blocks name each main name (a block naming one twice counts
  // once: its own entries are written in order, one after the other).
  std::unordered_map<size_t, size_t> blocks_of;
  for (const BlockOutcome& b : outcomes) {
    std::vector<size_t> names = b.names;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (size_t name : names) ++blocks_of[name];
  }
  // Two blocks of the same bytes name the same names: neither is kept.
  ExportMemory memory;
  for (BlockOutcome& b : outcomes) {
    bool alone = std::all_of(b.names.begin(), b.names.end(),
                             [&](size_t name) { return blocks_of[name] == 1; });
    if (b.clean && alone) memory.blocks.push_back(std::move(b));
  }
  std::sort(memory.blocks.begin(), memory.blocks.end(),
            [](const BlockOutcome& a, const BlockOutcome& b) {
              return a.key < b.key;
            });
  return memory;
}

std::vector<bool> PlanSkips(const std::vector<const BlockOutcome*>& recalled,
                            const std::vector<std::vector<size_t>>& fresh) {
  std::vector<bool> skip(recalled.size());
  std::unordered_set<size_t> exported;
  for (size_t i = 0; i < recalled.size(); ++i) {
    skip[i] = recalled[i] != nullptr;
    if (!skip[i] && i < fresh.size())
      exported.insert(fresh[i].begin(), fresh[i].end());
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < recalled.size(); ++i) {
      if (!skip[i]) continue;
      const std::vector<size_t>& names = recalled[i]->names;
      if (std::none_of(names.begin(), names.end(),
                       [&](size_t n) { return exported.count(n) > 0; }))
        continue;
      skip[i] = false;
      exported.insert(names.begin(), names.end());
      changed = true;
    }
  }
  return skip;
}

}  // namespace certlift
