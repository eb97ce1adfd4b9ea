// Runs the real certlift binary to see what reaches the disk: on a file
// system whose disk cannot take what is written back to it (an ext4 image
// on a full tmpfs), and under strace, which shows what a run syncs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "loop_disk.h"
#include "platform/output_sync.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// Whether strace can trace a program here (it is installed, and tracing
/// is allowed); else why not.
std::string StraceMissing() {
  ProcessResult r = RunProcess("strace", {"-o", "/dev/null", "true"}, ".");
  return r.status == 0 ? "" : "strace cannot trace here: " + r.err;
}

/// A store of `count` entries whose files are `size` bytes of `fill`.
std::string StoreOf(int count, size_t size, char fill) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(std::string(size, fill)),
                            Base64Encode(std::string(size, fill + 1))));
  return Store(entries);
}

/// How `content` differs from `size` bytes of `fill`: its size and how
/// many of its bytes are others; empty when it does not.
std::string Difference(const std::string& content, size_t size, char fill) {
  if (content == std::string(size, fill)) return "";
  size_t others = 0;
  for (char c : content) others += c != fill;
  return std::to_string(content.size()) + " bytes, " + std::to_string(others) +
         " of them wrong";
}

/// Whether every file of the store StoreOf(count, size, fill) stands in
/// `dir` with its content.
void ExpectExported(const fs::path& dir, int count, size_t size, char fill) {
  for (int i = 0; i < count; ++i) {
    std::string main = "e" + std::to_string(i) + ".example";
    EXPECT_EQ("", Difference(ReadBytes(dir / (main + ".crt")), size, fill))
        << main << ".crt";
    EXPECT_EQ("", Difference(ReadBytes(dir / (main + ".key")), size,
                             static_cast<char>(fill + 1)))
        << main << ".key";
  }
}

/// The text of the /proc file `path`, or "" once its process has gone (a
/// read then fails, which a stream would throw for).
std::string ProcText(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fd);
  return text;
}

/// The state letter of process `pid` (from /proc), or 0 when it is gone.
char StateOf(pid_t pid) {
  std::string text = ProcText("/proc/" + std::to_string(pid) + "/stat");
  size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

/// The first child of process `pid`, or 0 while it has none.
pid_t ChildOf(pid_t pid) {
  std::string children = ProcText("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atoi(children.c_str()));
}

/// Syncs the file system that holds `dir`; returns 0 or errno.
int SyncFileSystem(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = syncfs(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

/// Runs certlift in `dir` under strace, which holds it for a second each
/// time it is about to open, fsync or syncfs `dir` itself; meanwhile
/// another program (this one) syncs the file system, as any program may at
/// any time. Returns what certlift logged, and its status.
ProcessResult CertliftWithANeighbourSyncing(const fs::path& dir,
                                            const std::string& store,
                                            std::string* err) {
  const std::string log = (dir.parent_path() / "certlift.log").string();
  const std::string environment = WithoutLeakCheck();
  pid_t tracer = fork();
  if (tracer == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || chdir(dir.c_str()) != 0) _exit(126);
    // The folder by both names: as its path, and as certlift opens it.
    execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-E",
           environment.c_str(), "-P", dir.c_str(), "-P", ".", "-e",
           "trace=openat,fsync,syncfs", "-e",
           "inject=openat,fsync,syncfs:delay_enter=1000000", g_certlift.c_str(),
           "-acme", store.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ProcessResult result;
  if (tracer < 0) {
    *err = Failed("fork");
    return result;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  pid_t certlift = 0;
  while (waitpid(tracer, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (certlift != 0) kill(certlift, SIGKILL);
      kill(tracer, SIGKILL);
      *err = "the traced run did not end";
    }
    // strace may start a child or two of its own, to try what the system
    // lets it do, before the one that becomes certlift.
    char state = certlift == 0 ? 0 : StateOf(certlift);
    if (state == 0) certlift = ChildOf(tracer);
    if (state == 't') SyncFileSystem(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadBytes(log);
  return result;
}

/// The messages of `out`'s error lines that report a failed sync.
std::vector<std::string> SyncFailures(const std::string& out) {
  std::vector<std::string> failures;
  for (const std::string& m : LogMessages(out, "ERRO"))
    if (m.rfind("sync output files: ", 0) == 0) failures.push_back(m);
  return failures;
}

// A neighbour's sync may write back the run's files, and so meet their
// failure, before the run syncs: the run still reports it.
TEST(SyncTest, EveryWriteBackFailureOfTheRunIsReported) {
  if (std::string why = StraceMissing(); !why.empty()) GTEST_SKIP() << why;
  ScopedTempDir dir;
  LoopDisk disk(dir.path, LoopDisk::kFailing);
  if (!disk.failure.empty())
    GTEST_SKIP() << "no failing file system of the test's own: "
                 << disk.failure;
  WriteFile("acme.json", StoreOf(2, 100000, 'a'));
  disk.Fill();
  std::string err;
  ProcessResult r = CertliftWithANeighbourSyncing(
      disk.mounted, (dir.path / "acme.json").string(), &err);
  ASSERT_EQ("", err);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, SyncFailures(r.out).size()) << r.out;
}

/// The file name `name`, or for the file of a new content written beside
/// an output file (".NAME.RANDOM.tmp"), "new NAME".
std::string Unhidden(const std::string& name) {
  const size_t kRandom = 12;
  // A file made without a name, as the kernel shows it ("#INODE").
  if (name.size() > 1 && name[0] == '#' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos)
    return "new (unnamed)";
  if (name.size() < kRandom + 7 || name[0] != '.' ||
      name.compare(name.size() - 4, 4, ".tmp") != 0)
    return name;
  return "new " + name.substr(1, name.size() - kRandom - 6);
}

// A file whose new content did not reach the disk is written again by the
// next run, once the disk takes it, though the system still holds that
// content in its cache: for a renewal that grows the files, one that keeps
// their sizes, a first export, and one of more files than are synced one by
// one.
/// A renewal whose new blocks cannot reach the disk, then a run once the
/// disk takes writes again.
struct WriteBackCase {
  const char* name;
  int count;
  size_t old_size, new_size;  // old_size 0: nothing there before
  // Whether the folder's own blocks failed too: the system then goes on
  // reporting that failure to the syncs of the folder until it is written
  // whole, which the next run reports.
  bool folder_failed;
};

/// Runs `c` on a failing disk of its own and checks that every file holds
/// its new content after a remount.
void ExpectWrittenAgain(const WriteBackCase& c) {
  ScopedTempDir dir;
  LoopDisk disk(dir.path, LoopDisk::kFailing);
  if (!disk.failure.empty())
    GTEST_SKIP() << "no failing file system of the test's own: "
                 << disk.failure;
  const fs::path& out = disk.mounted;
  const std::vector<std::string> args = {"-acme",
                                         (dir.path / "acme.json").string()};
  if (c.old_size > 0) {
    WriteFile("acme.json", StoreOf(c.count, c.old_size, 'a'));
    ProcessResult first = RunProcess(g_certlift, args, out);
    ASSERT_EQ(0, first.status) << c.name;
    ASSERT_EQ("", first.out) << c.name;
    ASSERT_EQ(0, SyncFileSystem(out)) << c.name;
  }
  // Renewed: the new blocks cannot reach the disk.
  WriteFile("acme.json", StoreOf(c.count, c.new_size, 'n'));
  disk.Fill();
  ProcessResult failed = RunProcess(g_certlift, args, out);
  EXPECT_EQ(0, failed.status) << c.name;
  EXPECT_EQ(1u, SyncFailures(failed.out).size()) << c.name << failed.out;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE("new ", Unhidden(name).substr(0, 4)) << c.name << ": " << name;
  }

  disk.Free();
  ProcessResult again = RunProcess(g_certlift, args, out);
  EXPECT_EQ(0, again.status) << c.name;
  if (c.folder_failed)
    EXPECT_EQ(LogMessages(again.out, "ERRO"), SyncFailures(again.out));
  else
    EXPECT_EQ("", again.out) << c.name;
  ASSERT_EQ("", disk.Remount()) << c.name;
  ExpectExported(out, c.count, c.new_size, 'n');
}

TEST(SyncTest, WhatDidNotReachTheDiskIsWrittenAgainByTheNextRun) {
  const WriteBackCase cases[] = {
      {"a renewal that grows the files", 2, 1000, 300000, false},
      {"a renewal of the same sizes", 2, 300000, 300000, false},
      {"a first export", 1, 0, 300000, false},
  };
  for (const WriteBackCase& c : cases) {
    ExpectWrittenAgain(c);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// Disabled: no program can mend this. When the folder's own blocks failed
// to reach the disk too, the system logs "lost async page write" and
// "Error while async write back metadata", marks the file system as having
// errors, and from then on holds those blocks as written: every later run
// reads the folder from memory, whole, and nothing it can do names that
// block to be written again. After the remount the folder is what reached
// the disk: in some runs its extent block is zeros ("bad header/extent:
// invalid magic", the folder cannot be read: "Structure needs cleaning"),
// in others its names are gone; fsck's to mend. Both runs report
// "sync output files: Input/output error"; about half of the runs here
// meet only full-disk failures of the files' data, and pass.
TEST(SyncTest, DISABLED_AFolderWhoseOwnBlocksFailedIsWrittenAgain) {
  ExpectWrittenAgain(
      {"many files", static_cast<int>(kSyncEachFileLimit), 100, 20000, true});
}

/// What a run synced, from strace's record: per call, the names of what it
/// synced (the last part of each path), in order.
std::map<std::string, std::vector<std::string>> SyncCalls(
    const std::string& record) {
  std::map<std::string, std::vector<std::string>> calls;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    for (const char* call : {"fdatasync", "fsync", "syncfs"}) {
      size_t at = line.find(std::string(" ") + call + "(");
      if (at == std::string::npos) continue;
      size_t open = line.find('<', at), close = line.find('>', at);
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string path = line.substr(open + 1, close - open - 1);
      calls[call].push_back(Unhidden(fs::path(path).filename().string()));
    }
  }
  for (auto& [call, names] : calls) std::sort(names.begin(), names.end());
  return calls;
}

// A run syncs what it wrote before the new contents take their names: a
// few files each, many with one sync of their file system, which would
// also wait for whatever other programs have left unwritten there; then the
// folders that got the names (wherever a link led). A run that wrote
// nothing syncs nothing.
TEST(SyncTest, ARunSyncsWhatItWrote) {
  if (std::string why = StraceMissing(); !why.empty()) GTEST_SKIP() << why;
  using Calls = std::map<std::string, std::vector<std::string>>;
  // Entries enough to write more files than are synced one by one.
  const int kMany = static_cast<int>(kSyncEachFileLimit) / 2 + 1;
  struct Case {
    const char* name;
    std::function<void()> before;  // lays out the folder `out`
    std::string store;
    Calls synced;
  } cases[] = {
      {"a renewal of two files",
       [] {
         WriteFile("out/e0.example.crt", "old cert");
         WriteFile("out/e0.example.key", "old key");
       },
       StoreOf(1, 100, 'a'),
       {{"fdatasync", {"new e0.example.crt", "new e0.example.key"}},
        {"fsync", {"out"}}}},
      {"a re-run that changes nothing",
       [] {
         WriteFile("out/e0.example.crt", std::string(100, 'a'));
         WriteFile("out/e0.example.key", std::string(100, 'b'));
       },
       StoreOf(1, 100, 'a'),
       {}},
      {"a first export of two files",
       [] {},
       StoreOf(1, 100, 'a'),
       {{"fdatasync", {"new (unnamed)", "new (unnamed)"}}, {"fsync", {"out"}}}},
      {"a file created through a link, in another folder",
       [] {
         WriteFile("out/e0.example.crt", std::string(100, 'a'));
         fs::create_directory("keys");
         fs::create_symlink("../keys/new.key", "out/e0.example.key");
       },
       StoreOf(1, 100, 'a'),
       {{"fdatasync", {"new (unnamed)"}}, {"fsync", {"keys"}}}},
      {"a first export of many files",
       [] {},
       StoreOf(kMany, 100, 'a'),
       {{"fsync", {"out"}}, {"syncfs", {"out"}}}},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    fs::create_directory("out");
    WriteFile("acme.json", c.store);
    c.before();
    ProcessResult r = RunProcess(
        "strace",
        {"-f", "-qq", "-y", "-o", (dir.path / "trace").string(), "-E",
         WithoutLeakCheck(), "-e", "trace=fdatasync,fsync,syncfs", g_certlift,
         "-acme", "../acme.json"},
        dir.path / "out");
    EXPECT_EQ(0, r.status) << c.name << ": " << r.err;
    EXPECT_EQ("", r.out) << c.name;
    EXPECT_EQ(c.synced, SyncCalls(ReadBytes(dir.path / "trace"))) << c.name;
  }
}

}  // namespace
}  // namespace certlift
