#include "export/export_memory.h"

#include <algorithm>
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
  // Each main name with the block that names it, once per block (a block
  // naming one twice is fine: its own entries are written in order); a
  // name found beside another block's rules out both blocks.
  std::vector<std::pair<size_t, size_t>> named;
  for (size_t i = 0; i < outcomes.size(); ++i)
    for (size_t name : outcomes[i].names) named.emplace_back(name, i);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (size_t i = 1; i < named.size(); ++i) {
    if (named[i].first != named[i - 1].first) continue;
    outcomes[named[i].second].clean = false;
    outcomes[named[i - 1].second].clean = false;
  }
  // Two blocks of the same bytes name the same names: neither is kept.
  ExportMemory memory;
  for (BlockOutcome& b : outcomes)
    if (b.clean) memory.blocks.push_back(std::move(b));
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
