#include "export/export_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "export/export.h"
#include "export/run.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "test_support.h"

namespace certlift {
namespace {

BlockOutcome Outcome(uint64_t checksum, std::vector<size_t> names,
                     bool clean = true) {
  BlockKey key{checksum, 100, names.size()};
  return {key, std::move(names), clean};
}

TEST(ExportMemoryTest, KeepsOnlyCleanBlocksWhoseNamesNoOtherBlockHas) {
  // 1: clean; 2: not clean; 3 and 4: share name 30; 5: names 50 twice
  // itself (its entries are written in order); 6 and 7: the same bytes.
  ExportMemory memory =
      Remember({Outcome(5, {50, 50}), Outcome(1, {10, 11}),
                Outcome(2, {20}, false), Outcome(3, {30, 31}),
                Outcome(4, {40, 30}), Outcome(6, {60}), Outcome(6, {60})});
  std::vector<uint64_t> kept;
  for (const BlockOutcome& b : memory.blocks) kept.push_back(b.key.checksum);
  EXPECT_EQ((std::vector<uint64_t>{1, 5}), kept);
  ASSERT_NE(nullptr, Recall(memory, BlockKey{1, 100, 2}));
  EXPECT_EQ((std::vector<size_t>{10, 11}),
            Recall(memory, BlockKey{1, 100, 2})->names);
  // The key is the checksum, the size and the count together.
  EXPECT_EQ(nullptr, Recall(memory, BlockKey{1, 101, 2}));
  EXPECT_EQ(nullptr, Recall(memory, BlockKey{1, 100, 3}));
  EXPECT_EQ(nullptr, Recall(memory, BlockKey{2, 100, 1}));
  Forget(&memory);
  EXPECT_EQ(nullptr, Recall(memory, BlockKey{1, 100, 2}));
}

TEST(ExportMemoryTest, PassesOverNoBlockSharingANameWithOneExported) {
  BlockOutcome a = Outcome(1, {1, 2}), b = Outcome(2, {2, 3}),
               c = Outcome(3, {4}), d = Outcome(4, {5});
  // Block 0 is fresh and names 1: a (block 1) is exported for it, then b
  // (block 2) for a's name 2; c and d share nothing.
  std::vector<const BlockOutcome*> recalled{nullptr, &a, &b, &c, &d};
  std::vector<std::vector<size_t>> fresh{{1}, {}, {}, {}, {}};
  EXPECT_EQ((std::vector<bool>{false, false, false, true, true}),
            PlanSkips(recalled, fresh));
  fresh[0] = {9};
  EXPECT_EQ((std::vector<bool>{false, true, true, true, true}),
            PlanSkips(recalled, fresh));
  fresh[0] = {3};
  EXPECT_EQ((std::vector<bool>{false, false, false, true, true}),
            PlanSkips(recalled, fresh));
}

// Run with a memory, on the virtual disk.

std::string Entry(const std::string& main, const std::string& cert,
                  const std::string& key) {
  return R"({"domain":{"main":")" + main + R"(","sans":[]},"certificate":")" +
         Base64Encode(cert) + R"(","key":")" + Base64Encode(key) +
         R"(","Store":"default"})";
}

/// Entry i of a store: its main name, and texts of version `v`.
std::string Numbered(int i, int v, const std::string& main = "") {
  std::string n = std::to_string(i), version = std::to_string(v);
  return Entry(main.empty() ? "host" + n + ".example.org" : main,
               "cert " + n + " v" + version, "key " + n + " v" + version);
}

/// A store of `n` entries of version 1 but those in `versions`.
std::string StoreOf(int n, const std::map<int, int>& versions = {},
                    const std::map<int, std::string>& mains = {}) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    auto v = versions.find(i);
    auto m = mains.find(i);
    list +=
        (i > 0 ? "," : "") + Numbered(i, v == versions.end() ? 1 : v->second,
                                      m == mains.end() ? "" : m->second);
  }
  return R"({"myresolver":{"Certificates":[)" + list + "]}}";
}

/// 300 entries, in blocks of kBlock: the last one shorter.
constexpr int kEntries = 300;
constexpr int kBlock = static_cast<int>(StoreIndex::kBlockEntries);
constexpr size_t kBlocks = (kEntries + kBlock - 1) / kBlock;
static_assert(kEntries % kBlock != 0 && kBlocks > 4);

struct MemoryRunTest : testing::Test {
  int RunOnce(StopFlag* stop = nullptr) {
    disk.opens = 0;
    disk.reads_at = 0;
    return certlift::Run(Settings(), &disk, &log.log, 1, stop, nullptr, nullptr,
                         &memory);
  }
  VirtualDisk disk;
  CapturedLog log;
  ExportMemory memory;
};

TEST_F(MemoryRunTest, RemembersCleanBlocksAndPassesThemOver) {
  disk.files["acme.json"] = StoreOf(kEntries);
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(2 * kEntries, disk.opens);
  EXPECT_EQ(kBlocks, memory.blocks.size());
  // Nothing changed: the store is checked, no block read again, no file
  // opened.
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(0, disk.opens);
  const int check_reads = disk.reads_at;
  // Entry 5 renewed: its block alone is read (for its names, then for the
  // export) and its files compared; the other blocks' are not opened.
  disk.files["acme.json"] = StoreOf(kEntries, {{5, 2}});
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(2 * kBlock, disk.opens);
  EXPECT_EQ(check_reads + 2, disk.reads_at);
  EXPECT_EQ("cert 5 v2", disk.files["host5.example.org.crt"]);
  EXPECT_EQ(kBlocks, memory.blocks.size());
  EXPECT_TRUE(log.lines.empty());
  // Without a memory, as certlift runs, every file is compared.
  disk.opens = 0;
  EXPECT_EQ(0, certlift::Run(Settings(), &disk, &log.log, 2));
  EXPECT_EQ(2 * kEntries, disk.opens);
}

TEST_F(MemoryRunTest, BlockWithAFailedOrUnwatchedFileIsComparedAgain) {
  for (int unwatched = 0; unwatched < 2; ++unwatched) {
    SCOPED_TRACE(unwatched);
    Forget(&memory);
    disk.failures.clear();
    disk.unwatched.clear();
    // An entry of the second block.
    const std::string name =
        "host" + std::to_string(kBlock + 5) + ".example.org.key";
    if (unwatched)
      disk.unwatched.insert(name);
    else
      disk.failures[name] = "open failed";
    disk.files["acme.json"] = StoreOf(kEntries);
    EXPECT_EQ(0, RunOnce());
    EXPECT_EQ(kBlocks - 1, memory.blocks.size());
    EXPECT_EQ(0, RunOnce());
    EXPECT_EQ(2 * kBlock, disk.opens);  // the second block again
    // Once it is fine, it is remembered.
    disk.failures.clear();
    disk.unwatched.clear();
    EXPECT_EQ(0, RunOnce());
    EXPECT_EQ(0, RunOnce());
    EXPECT_EQ(0, disk.opens);
  }
}

TEST_F(MemoryRunTest, InterruptLeavesOnlyTheBlocksFinishedClean) {
  disk.files["acme.json"] = StoreOf(kEntries);
  StopFlag stop;
  int writes = 0;
  // Stopped within the second block.
  disk.after_write = [&](const std::string&) {
    if (++writes == 2 * kBlock + kBlock / 2) RequestStop(&stop, 2);
  };
  EXPECT_EQ(0, RunOnce(&stop));
  disk.after_write = nullptr;
  ASSERT_EQ(1u, memory.blocks.size());
  log.lines.clear();
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(2 * (kEntries - kBlock), disk.opens);
  EXPECT_EQ("cert 299 v1", disk.files["host299.example.org.crt"]);
}

TEST_F(MemoryRunTest, EntriesSharingAMainNameAreNeverPassedOver) {
  // Entry 10 (first block) and entry 260 (a later block) share a main
  // name: the later one's files remain, as without a memory.
  const std::map<int, std::string> shared{{10, "x"}, {260, "x"}};
  disk.files["acme.json"] = StoreOf(kEntries, {}, shared);
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(kBlocks - 2, memory.blocks.size());
  disk.files["acme.json"] = StoreOf(kEntries, {{10, 2}}, shared);
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ("cert 260 v1", disk.files["x.crt"]);
  // A renewal that gives an earlier entry the name of a later, remembered
  // one: the later one is exported again and its files remain.
  disk.files["acme.json"] = StoreOf(kEntries, {}, {{260, "y"}});
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ(kBlocks, memory.blocks.size());
  disk.files["acme.json"] =
      StoreOf(kEntries, {{10, 3}}, {{10, "y"}, {260, "y"}});
  EXPECT_EQ(0, RunOnce());
  EXPECT_EQ("cert 260 v1", disk.files["y.crt"]);
  EXPECT_EQ("key 260 v1", disk.files["y.key"]);
}

}  // namespace
}  // namespace certlift
