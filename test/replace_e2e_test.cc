// Runs the real certlift binary while something else looks at its files:
// a power cut in the middle of a renewal (the file system shut down without
// writing its journal, on an ext4 image of the test's own), and a program
// that reads the files while renewals rewrite them. Neither may ever find
// a file that holds neither its old content nor its new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "loop_disk.h"
#include "subprocess.h"
#include "test_support.h"

// The file system's shutdown call, as ext4 and XFS take it.
#ifndef FS_IOC_GOINGDOWN
#define FS_IOC_GOINGDOWN _IOR('X', 125, uint32_t)
#endif
#ifndef FS_GOING_FLAGS_NOLOGFLUSH
#define FS_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace certlift {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// One version of a store: the contents of each entry's files, and the
/// store that holds them.
struct Version {
  std::vector<std::string> crt, key;
  std::string store;
};

/// `size` bytes that tell which file of which version they are.
std::string Content(const std::string& tag, size_t size) {
  std::string bytes;
  while (bytes.size() < size) bytes += tag;
  bytes.resize(size);
  return bytes;
}

/// A store of `count` entries, version `version`, whose certificates are
/// `crt_min` to `crt_max` bytes and keys `key_min` to `key_max` bytes,
/// drawn from `random`: each version's sizes differ, both ways.
Version MakeVersion(int count, int version, size_t crt_min, size_t crt_max,
                    size_t key_min, size_t key_max, std::mt19937* random) {
  Version v;
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    std::string id = "v" + std::to_string(version) + " e" + std::to_string(i);
    v.crt.push_back(Content(id + " crt;", std::uniform_int_distribution<size_t>(
                                              crt_min, crt_max)(*random)));
    v.key.push_back(Content(id + " key;", std::uniform_int_distribution<size_t>(
                                              key_min, key_max)(*random)));
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(v.crt.back()),
                            Base64Encode(v.key.back())));
  }
  v.store = Store(entries);
  return v;
}

/// Starts certlift in `dir` on the store `store`, its output thrown away.
pid_t StartCertlift(const fs::path& dir, const fs::path& store) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0) _exit(126);
    execl(g_certlift.c_str(), g_certlift.c_str(), "-acme", store.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

/// Waits for `pid` to end, killing it after `seconds`.
void Reap(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// Syncs the file system that holds `dir`.
void SyncAt(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  syncfs(fd);
  close(fd);
}

/// How the files of `dir` stand against the two versions.
struct Tally {
  int torn = 0;   ///< files that hold neither version's content
  int mixed = 0;  ///< entries with one file of each version
  int newer = 0;  ///< files of the new version
  std::string first_torn;
};

Tally Compare(const fs::path& dir, const Version& old_v, const Version& new_v) {
  Tally tally;
  for (size_t i = 0; i < old_v.crt.size(); ++i) {
    std::string main = "e" + std::to_string(i) + ".example";
    int which[2];
    const std::string* olds[2] = {&old_v.crt[i], &old_v.key[i]};
    const std::string* news[2] = {&new_v.crt[i], &new_v.key[i]};
    for (int f = 0; f < 2; ++f) {
      std::string name = main + (f == 0 ? ".crt" : ".key");
      std::string content = ReadBytes(dir / name);
      which[f] = content == *olds[f] ? 0 : content == *news[f] ? 1 : -1;
      if (which[f] < 0 && tally.torn++ == 0)
        tally.first_torn =
            name + " (" + std::to_string(content.size()) + " bytes)";
      tally.newer += which[f] == 1;
    }
    tally.mixed += which[0] >= 0 && which[1] >= 0 && which[0] != which[1];
  }
  return tally;
}

// The file system is shut down at random moments of a renewal that changes
// every entry, without writing its journal: what stands on the disk then is
// what a power cut leaves. Mounted again, every file holds its old content
// or its new one, and only an entry whose files were being renamed at that
// moment may have one of each.
TEST(ReplaceTest, APowerCutDuringARenewalLeavesEveryFileOldOrNew) {
  ScopedTempDir dir;
  LoopDisk disk(dir.path, LoopDisk::kPlain);
  if (!disk.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << disk.failure;
  const unsigned random_start = std::random_device{}();
  SCOPED_TRACE("random start " + std::to_string(random_start));
  std::mt19937 random(random_start);
  const int kEntries = 1500;
  const Version old_v =
      MakeVersion(kEntries, 0, 1500, 9000, 200, 3300, &random);
  const Version new_v =
      MakeVersion(kEntries, 1, 1500, 9000, 200, 3300, &random);
  const fs::path old_store = dir.path / "old.json";
  const fs::path new_store = dir.path / "new.json";
  WriteFile(old_store, old_v.store);
  WriteFile(new_store, new_v.store);
  const fs::path& out = disk.mounted;
  auto run = [&](const fs::path& store) {
    ProcessResult r = RunProcess(g_certlift, {"-acme", store.string()}, out);
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ("", r.out);
  };
  run(old_store);
  SyncAt(out);
  // How long a renewal takes here, so that the cuts fall within one.
  const auto began = Clock::now();
  run(new_store);
  const auto renewal = Clock::now() - began;
  const int kCuts = 10;
  for (int cut = 0; cut < kCuts; ++cut) {
    run(old_store);
    SyncAt(out);
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
        renewal * std::uniform_real_distribution<double>(0.5, 1.0)(random));
    SCOPED_TRACE(
        "cut " + std::to_string(cut) + " at " + std::to_string(at.count()) +
        " us of " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(renewal)
                .count()));
    pid_t pid = StartCertlift(out, new_store);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(at);
    int fd = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t flags = FS_GOING_FLAGS_NOLOGFLUSH;
    ASSERT_EQ(0, ioctl(fd, FS_IOC_GOINGDOWN, &flags)) << strerror(errno);
    close(fd);
    Reap(pid, 20);
    ASSERT_EQ("", disk.Remount());
    Tally tally = Compare(out, old_v, new_v);
    EXPECT_EQ(0, tally.torn) << "first: " << tally.first_torn;
    EXPECT_LE(tally.mixed, 2);
    std::cout << "cut " << cut << " at " << at.count() << " us of "
              << std::chrono::duration_cast<std::chrono::microseconds>(renewal)
                     .count()
              << ": " << tally.torn << " torn, " << tally.mixed << " mixed, "
              << tally.newer << " of " << 2 * kEntries << " files new\n";
  }
}

// A program that reads the files over and over while renewals rewrite them
// finds each file whole, old or new, at every read.
TEST(ReplaceTest, AReaderNeverSeesAFileTorn) {
  ScopedTempDir dir;
  std::mt19937 random(std::random_device{}());
  const int kEntries = 16;
  const Version versions[2] = {
      MakeVersion(kEntries, 0, 64 << 10, 512 << 10, 4 << 10, 64 << 10, &random),
      MakeVersion(kEntries, 1, 64 << 10, 512 << 10, 4 << 10, 64 << 10,
                  &random)};
  WriteFile("v0.json", versions[0].store);
  WriteFile("v1.json", versions[1].store);
  fs::create_directory("out");
  auto run = [&](int version) {
    ProcessResult r = RunProcess(
        g_certlift, {"-acme", "../v" + std::to_string(version) + ".json"},
        dir.path / "out");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", r.out);
  };
  run(0);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::string torn;
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < kEntries && torn.empty(); ++i) {
        for (int f = 0; f < 2; ++f) {
          const std::string name = "out/e" + std::to_string(i) + ".example" +
                                   (f == 0 ? ".crt" : ".key");
          std::string content = ReadBytes(name);
          ++reads;
          bool whole = false;
          for (const Version& v : versions)
            whole = whole || content == (f == 0 ? v.crt[i] : v.key[i]);
          if (!whole)
            torn = name + " (" + std::to_string(content.size()) + " bytes)";
        }
      }
    }
  });
  for (int renewal = 1; renewal <= 20; ++renewal) run(renewal % 2);
  done = true;
  reader.join();
  EXPECT_EQ("", torn) << "after " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace certlift
