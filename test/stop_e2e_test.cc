// Runs the real certlift binary on a file system of its own while another
// program leaves a lot of unwritten data there, and stops it: a stop waits
// only for what the run wrote.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "loop_disk.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Whether `name` is the hidden file of a new content (".NAME.RANDOM.tmp").
bool IsNewContent(const std::string& name) {
  return name.size() > 18 && name[0] == '.' &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

/// How many hidden files of new contents stand in `dir`.
size_t NewContents(const fs::path& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) count += IsNewContent(e->d_name);
    closedir(d);
  }
  return count;
}

/// Starts a process that makes small files in `dir` without end, a folder
/// of 5,000 at a time, the oldest folders removed past 30 (150,000 files,
/// fewer than the file system has inodes),
/// and never syncs: it leaves the file system much unwritten data, in many
/// files, which is slow to write back.
pid_t StartWriter(const fs::path& dir) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string block(8192, 'w');
  constexpr int kKept = 30;
  for (int round = 0;; ++round) {
    if (round >= kKept) {
      std::error_code ignored;
      fs::remove_all(dir / ("dirt" + std::to_string(round - kKept)), ignored);
    }
    const fs::path folder = dir / ("dirt" + std::to_string(round));
    if (mkdir(folder.c_str(), 0700) != 0) _exit(1);
    for (int i = 0; i < 5000; ++i) {
      const std::string path = (folder / std::to_string(i)).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, block.data(), block.size()) < 0) _exit(1);
      close(fd);
    }
  }
}

/// Starts certlift on `store` in `dir`, its output in the file `log`.
pid_t StartCertlift(const fs::path& dir, const fs::path& store,
                    const fs::path& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
      chdir(dir.c_str()) != 0)
    _exit(126);
  execl(g_certlift.c_str(), g_certlift.c_str(), "-acme", store.c_str(),
        static_cast<char*>(nullptr));
  _exit(127);
}

/// Waits until the process `pid` has made `count` new contents in `dir`;
/// returns whether it ended before, its status then in `status`.
bool EndedBefore(pid_t pid, const fs::path& dir, size_t count, int* status) {
  for (;;) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    if (NewContents(dir) >= count) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

/// The certificate and key of entry `i` of the store below.
std::string Cert(int i) { return "certificate " + std::to_string(i); }
std::string Key(int i) { return "key " + std::to_string(i); }

/// A store of `count` entries with the contents above.
std::string SmallStore(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(Cert(i)), Base64Encode(Key(i))));
  return Store(entries);
}

/// A store of SmallStore's entries, and a file system of its own whose
/// output folder another program has been filling with unwritten data for
/// six seconds, and goes on filling until StopWriter.
struct BusyDisk {
  explicit BusyDisk(int entries) : disk(dir.path, LoopDisk::kRoomy) {
    if (!disk.failure.empty()) return;
    WriteFile(dir.path / "acme.json", SmallStore(entries));
    out = disk.mounted / "out";
    fs::create_directory(out);
    writer = StartWriter(disk.mounted);
    if (writer > 0) std::this_thread::sleep_for(std::chrono::seconds(6));
  }
  ~BusyDisk() { StopWriter(); }

  /// Ends the writer, leaving what it wrote unwritten.
  void StopWriter() {
    if (writer <= 0) return;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    writer = -1;
  }

  ScopedTempDir dir;
  LoopDisk disk;
  fs::path out;
  pid_t writer = -1;
};

// A stop that comes once every new content is written, when the run puts
// them on disk, ends the run soon although another program left a
// gigabyte unwritten on the same file system; the entries whose new files
// were not known to be on disk are not exported, and say so.
TEST(StopTest, AStopWaitsForNoOtherProgramsData) {
  constexpr int kEntries = 1500;
  constexpr double kLimitSeconds = 2.5;
  BusyDisk busy(kEntries);
  if (!busy.disk.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << busy.disk.failure;
  ASSERT_GT(busy.writer, 0);
  const ScopedTempDir& dir = busy.dir;
  const fs::path& out = busy.out;
  const fs::path log = dir.path / "certlift.log";
  pid_t certlift = StartCertlift(out, dir.path / "acme.json", log);
  ASSERT_GT(certlift, 0);
  int status = 0;
  const bool ended = EndedBefore(certlift, out, 2 * kEntries, &status);
  Clock::time_point stopped = Clock::now();
  if (!ended) {
    kill(certlift, SIGTERM);
    waitpid(certlift, &status, 0);
  }
  double took = std::chrono::duration<double>(Clock::now() - stopped).count();
  busy.StopWriter();
  ASSERT_FALSE(ended) << "the run ended before it was stopped";
  std::cout << "stopped in " << took << " s\n";
  EXPECT_LT(took, kLimitSeconds);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  int missing = 0;
  for (int i = 0; i < kEntries; ++i) {
    std::string main = "e" + std::to_string(i) + ".example";
    bool crt = fs::exists(out / (main + ".crt"));
    bool key = fs::exists(out / (main + ".key"));
    EXPECT_EQ(crt, key) << main << ": a pair mixed";
    if (crt) {
      EXPECT_EQ(Cert(i), ReadBytes(out / (main + ".crt"))) << main;
    }
    if (key) {
      EXPECT_EQ(Key(i), ReadBytes(out / (main + ".key"))) << main;
    }
    missing += !crt && !key;
  }
  EXPECT_EQ(0u, NewContents(out));
  std::vector<std::string> fatal = LogMessages(ReadBytes(log), "FTAL");
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ("interrupted by SIGTERM: " + std::to_string(missing) + " of " +
                std::to_string(kEntries) + " entries not exported",
            fatal.back());
}

// A run killed while it puts its files on disk, behind another program's
// gigabyte of unwritten data, leaves that sync running after it; the next
// run still removes the new files the killed one left, and completes.
TEST(StopTest, ARunKilledInItsSyncLeavesTheNextRunFreeToTidyUp) {
  constexpr int kEntries = 1500;
  BusyDisk busy(kEntries);
  if (!busy.disk.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << busy.disk.failure;
  ASSERT_GT(busy.writer, 0);
  const ScopedTempDir& dir = busy.dir;
  const fs::path& out = busy.out;
  pid_t killed = StartCertlift(out, dir.path / "acme.json", dir.path / "log");
  ASSERT_GT(killed, 0);
  int status = 0;
  const bool ended = EndedBefore(killed, out, 2 * kEntries, &status);
  if (!ended) kill(killed, SIGKILL), waitpid(killed, &status, 0);
  busy.StopWriter();
  ASSERT_FALSE(ended) << "the run ended before it was killed";
  ProcessResult next =
      RunProcess(g_certlift, {"-acme", (dir.path / "acme.json").string()}, out);
  EXPECT_EQ(0, next.status);
  EXPECT_EQ("", next.out);
  EXPECT_EQ(0u, NewContents(out));
  for (int i = 0; i < kEntries; i += 499)
    EXPECT_EQ(Key(i),
              ReadBytes(out / ("e" + std::to_string(i) + ".example.key")));
}

/// The hidden files of new contents in `dir`.
std::set<std::string> NewContentNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (IsNewContent(name)) names.insert(name);
  }
  return names;
}

/// A store of `count` entries, the files of each 3 KB.
std::string BigStore(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(std::string(3000, 'c')),
                            Base64Encode(std::string(3000, 'k'))));
  return Store(entries);
}

// What a run killed in the middle left behind is removed by the next run
// that exports the same names; what another user put there, a link, a file
// with another link, a name this run does not export, and any file in a
// folder where another user could swap it, stay.
TEST(StopTest, TheNextRunRemovesWhatAKilledRunLeftAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  constexpr uid_t kOther = 65534;
  constexpr int kEntries = 3000;
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool removed;  // whether this run's own leftovers go
  } cases[] = {
      {"a folder of its own", 0755, true},
      {"a shared sticky folder", 01777, true},
      {"a folder anyone may change", 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    WriteFile("acme.json", BigStore(kEntries));
    const fs::path out = dir.path / "out";
    fs::create_directory(out);
    ASSERT_EQ(0, chmod(out.c_str(), c.folder_mode));
    pid_t killed = StartCertlift(out, dir.path / "acme.json", dir.path / "log");
    ASSERT_GT(killed, 0);
    int status = 0;
    const bool ended = EndedBefore(killed, out, kEntries, &status);
    if (!ended) kill(killed, SIGKILL), waitpid(killed, &status, 0);
    ASSERT_FALSE(ended) << "the run ended before it was killed";
    const std::set<std::string> left = NewContentNames(out);
    ASSERT_GE(left.size(), static_cast<size_t>(kEntries));
    // Planted: another user's file, a link, a file with a second link, a
    // name no entry has, and names not made as a run makes them.
    const std::set<std::string> planted = {".e1.example.crt.0123456789ab.tmp",
                                           ".e2.example.key.abcdefabcdef.tmp",
                                           ".e4.example.crt.111111111111.tmp",
                                           ".none.example.crt.0123456789ab.tmp",
                                           ".e3.example.crt.0123456789AB.tmp",
                                           ".e3.example.key.0123456789a.tmp"};
    WriteFile(out / ".e1.example.crt.0123456789ab.tmp", "theirs");
    ASSERT_EQ(0, chown((out / ".e1.example.crt.0123456789ab.tmp").c_str(),
                       kOther, kOther));
    WriteFile(dir.path / "victim", "victim");
    fs::create_symlink(dir.path / "victim",
                       out / ".e2.example.key.abcdefabcdef.tmp");
    WriteFile(out / ".e4.example.crt.111111111111.tmp", "linked");
    fs::create_hard_link(out / ".e4.example.crt.111111111111.tmp",
                         dir.path / "second");
    for (const char* name : {".none.example.crt.0123456789ab.tmp",
                             ".e3.example.crt.0123456789AB.tmp",
                             ".e3.example.key.0123456789a.tmp"})
      WriteFile(out / name, "mine");
    ProcessResult again = RunProcess(
        g_certlift, {"-acme", (dir.path / "acme.json").string()}, out);
    EXPECT_EQ(0, again.status);
    EXPECT_EQ("", again.out);
    std::set<std::string> expected = planted;
    if (!c.removed) expected.insert(left.begin(), left.end());
    EXPECT_EQ(expected, NewContentNames(out));
    EXPECT_EQ("victim", ReadBytes(dir.path / "victim"));
    EXPECT_EQ("theirs", ReadBytes(out / ".e1.example.crt.0123456789ab.tmp"));
    EXPECT_EQ(std::string(3000, 'k'), ReadBytes(out / "e2.example.key"));
  }
}

/// The count the environment setting `name` gives, else `fallback`.
int CountFromEnvironment(const char* name, int fallback) {
  const char* text = getenv(name);
  return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

/// The certificate (`key` false) or key of entry `i` in generation `gen`:
/// sizes that change both ways from one generation to the next.
std::string Generation(int i, int gen, bool key) {
  size_t size = key ? 200 + (i * 53 + gen * 71) % 3100
                    : 1500 + (i * 37 + gen * 101) % 7500;
  return std::string(size, static_cast<char>((key ? 'A' : 'a') + gen % 26));
}

/// A store of `count` entries in generation `gen`.
std::string GenerationStore(int count, int gen) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(Generation(i, gen, false)),
                            Base64Encode(Generation(i, gen, true))));
  return Store(entries);
}

// SIGKILL at random moments of renewals that change every entry: no file
// is ever torn, and a pair is mixed only where the kill fell between the
// renames of its two files, one pair at most; the next run completes the
// renewal and leaves no new file behind. CERTLIFT_KILL_ENTRIES and
// CERTLIFT_KILLS make it the longer experiment (3,000 and 30).
TEST(StopTest, KillsDuringRenewalsTearNoFile) {
  const int kEntries = CountFromEnvironment("CERTLIFT_KILL_ENTRIES", 600);
  const int kKills = CountFromEnvironment("CERTLIFT_KILLS", 8);
  ScopedTempDir dir;
  const fs::path out = dir.path / "out";
  fs::create_directory(out);
  const std::vector<std::string> args = {"-acme",
                                         (dir.path / "acme.json").string()};
  WriteFile("acme.json", GenerationStore(kEntries, 0));
  ASSERT_EQ(0, RunProcess(g_certlift, args, out).status);
  WriteFile("acme.json", GenerationStore(kEntries, 1));
  Clock::time_point start = Clock::now();
  ASSERT_EQ(0, RunProcess(g_certlift, args, out).status);
  const long run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          Clock::now() - start)
                          .count();
  std::mt19937 random(std::random_device{}());
  int torn = 0, mixed = 0, most_mixed = 0, during = 0;
  for (int kill_at = 0; kill_at < kKills; ++kill_at) {
    const int gen = kill_at + 2;
    WriteFile("acme.json", GenerationStore(kEntries, gen));
    pid_t pid = StartCertlift(out, dir.path / "acme.json", dir.path / "log");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, run_us)(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    int mixed_now = 0, old_pairs = 0, new_pairs = 0;
    for (int i = 0; i < kEntries; ++i) {
      const std::string main = "e" + std::to_string(i) + ".example";
      bool is_new[2], is_old[2];
      for (int k = 0; k < 2; ++k) {
        std::string got = ReadBytes(out / (main + (k ? ".key" : ".crt")));
        is_new[k] = got == Generation(i, gen, k);
        is_old[k] = got == Generation(i, gen - 1, k);
        if (!is_new[k] && !is_old[k]) {
          ++torn;
          ADD_FAILURE() << main << (k ? ".key" : ".crt") << " torn";
        }
      }
      mixed_now += (is_new[0] && is_old[1]) || (is_old[0] && is_new[1]);
      old_pairs += is_old[0] && is_old[1];
      new_pairs += is_new[0] && is_new[1];
    }
    mixed += mixed_now;
    most_mixed = std::max(most_mixed, mixed_now);
    during += old_pairs > 0 && new_pairs > 0;
    EXPECT_LE(mixed_now, 1) << "kill " << kill_at;
    ProcessResult done = RunProcess(g_certlift, args, out);
    ASSERT_EQ(0, done.status) << done.out;
    ASSERT_EQ("", done.out);
    EXPECT_EQ(0u, NewContents(out)) << "kill " << kill_at;
  }
  std::cout << kKills << " kills (" << during << " between renames of "
            << "entries): " << torn << " files torn, " << mixed
            << " pairs mixed, at most " << most_mixed << " at one kill\n";
}

}  // namespace
}  // namespace certlift
