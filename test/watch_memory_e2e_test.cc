// certlift-watch passes over the entries its last export left in place,
// and still restores every file that someone else changed since: the real
// watcher on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"
#include "watch_e2e_util.h"

namespace certlift {
namespace {

/// Many blocks of the store's index (of 16 entries).
constexpr int kEntries = 300;

/// The read calls the process made so far, its ended threads' and
/// children's included.
long ReadCalls(pid_t pid) {
  std::istringstream lines(ReadBytes("/proc/" + std::to_string(pid) + "/io"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("syscr:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void WriteInPlace(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// The names whose files differ between `expected` and `got`, or that
/// only one of them has.
std::vector<std::string> Differing(const Files& expected, const Files& got) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : expected) {
    auto it = got.find(name);
    if (it == got.end() || it->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : got)
    if (!expected.count(name)) names.push_back(name);
  return names;
}

struct Renewals {
  explicit Renewals(Folders* f) : f(f), versions(kEntries, 1) {
    WriteFile(f->store, StoreOf(versions));
  }

  /// Entry 1 renewed, the store renamed over; waits for the export's line.
  void Renew(const Watcher& watcher) {
    versions[1] += 1;
    fs::path temp = f->store.string() + ".new";
    WriteFile(temp, StoreOf(versions));
    fs::rename(temp, f->store);
    ++exports;
    ASSERT_TRUE(WaitFor([&] { return Exports(watcher) == exports; }))
        << watcher.Log();
  }

  /// The lines of exports that changed files, so far.
  static int Exports(const Watcher& watcher) {
    int n = 0;
    for (const std::string& m : Messages(watcher.Log(), true))
      n += m.rfind("INFO exported ", 0) == 0;
    return n;
  }

  /// The files certlift writes for the store as it stands.
  Files Expected() const {
    Files files;
    for (int i = 0; i < kEntries; ++i) {
      files[MainName(i) + ".crt"] = Content(".crt", i, versions[i]);
      files[MainName(i) + ".key"] = Content(".key", i, versions[i]);
    }
    return files;
  }

  Folders* f;
  std::vector<int> versions;
  int exports = 1;
};

TEST(WatchMemoryTest, RenewalComparesOnlyTheChangedBlocksFiles) {
  Folders f;
  Renewals r(&f);
  Watcher watcher(f.out, {"-acme", f.store.string()});
  ASSERT_TRUE(WaitFor([&] { return Renewals::Exports(watcher) == 1; }))
      << watcher.Log();
  r.Renew(watcher);
  // Now every block is remembered; the next renewal reads the store's
  // pieces and the renewed entry's block, and compares that block's files,
  // not the others' (each a read of its own).
  long before = ReadCalls(watcher.pid);
  ASSERT_GE(before, 0);
  r.Renew(watcher);
  long reads = ReadCalls(watcher.pid) - before;
  EXPECT_LT(reads, kEntries / 2);
  EXPECT_EQ(std::vector<std::string>{},
            Differing(r.Expected(), Outputs(f.out)));
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()));
}

// The watcher lists the output folder for what runs left behind only when
// its watch saw such a file made; a leftover a killed run makes there while
// it watches goes with the next export of its name.
TEST(WatchMemoryTest, WhatAKilledRunLeftGoesWithTheNextRenewal) {
  Folders f;
  Renewals r(&f);
  Watcher watcher(f.out, {"-acme", f.store.string()});
  ASSERT_TRUE(WaitFor([&] { return Renewals::Exports(watcher) == 1; }))
      << watcher.Log();
  r.Renew(watcher);
  const fs::path left = f.out / ("." + MainName(1) + ".crt.0123456789ab.tmp");
  WriteFile(left, "left by a killed run");
  r.Renew(watcher);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(std::vector<std::string>{},
            Differing(r.Expected(), Outputs(f.out)));
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()));
}

TEST(WatchMemoryTest, FilesChangedBehindItsBackAreRestored) {
  Folders f;
  Renewals r(&f);
  // An operator's link to a file in another folder, and a file with a
  // second hard link there: their changes never show in the output folder.
  const fs::path elsewhere = f.scratch.path / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string linked = MainName(290) + ".crt";
  const std::string hard = MainName(291) + ".key";
  fs::create_symlink(elsewhere / linked, f.out / linked);
  WriteFile(f.out / hard, "old");
  fs::create_hard_link(f.out / hard, elsewhere / hard);
  Watcher watcher(f.out, {"-acme", f.store.string()});
  ASSERT_TRUE(WaitFor([&] { return Renewals::Exports(watcher) == 1; }))
      << watcher.Log();
  r.Renew(watcher);
  ASSERT_EQ(std::vector<std::string>{},
            Differing(r.Expected(), Outputs(f.out)));
  WriteInPlace(elsewhere / linked, "changed through the link");
  WriteInPlace(elsewhere / hard, "changed through the other link");
  r.Renew(watcher);
  EXPECT_EQ(std::vector<std::string>{},
            Differing(r.Expected(), Outputs(f.out)));
  EXPECT_EQ(r.Expected()[hard], ReadBytes(elsewhere / hard));
  // Files of entries no renewal touches, changed by another process in the
  // output folder itself: written in place, removed, replaced.
  r.Renew(watcher);
  WriteInPlace(f.out / (MainName(280) + ".crt"), "changed in place");
  fs::remove(f.out / (MainName(281) + ".key"));
  WriteFile(f.out / "replacement", "replaced");
  fs::rename(f.out / "replacement", f.out / (MainName(282) + ".crt"));
  r.Renew(watcher);
  EXPECT_EQ(std::vector<std::string>{},
            Differing(r.Expected(), Outputs(f.out)));
  // The file with a second hard link is written in place at each renewal,
  // and told of once.
  EXPECT_EQ(std::vector<std::string>{"WARN written in place, not replaced "
                                     "whole: " +
                                     hard + ": it has other hard links"},
            Messages(watcher.Log()));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

}  // namespace
}  // namespace certlift
