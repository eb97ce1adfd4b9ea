// Output folders that other users may write: what they can do to the
// files there between two runs, and what the runs then write. Run as root,
// with user 65534 as the other user; certlift and certlift-watch alike.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "gtest/gtest.h"
#include "test_support.h"
#include "watch_e2e_util.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

/// Runs `act` as user and group kOther in a child; returns the errno it
/// ended with (0 when `act` returned 0), or -1 when it could not run.
int AsOther(const std::function<int()>& act) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 ||
        setuid(kOther) != 0)
      _exit(255);
    _exit(act() == 0 ? 0 : (errno == 0 ? 254 : errno));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

/// What the other user gets from opening `path` for reading: 0 when it
/// could, else the errno.
int OtherOpens(const fs::path& path) {
  return AsOther([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  });
}

struct Attack {
  const char* name;
  mode_t folder_mode;
  /// The folder's group is the other user's (who is thus a member).
  bool their_group;
  /// The other user renames the exported NAME.crt over NAME.key; else a
  /// file of root's, 0644, is moved in at the key's name of an entry not
  /// yet exported.
  bool rename;
};

const Attack kAttacks[] = {
    {"0777, NAME.crt renamed over NAME.key", 0777, false, true},
    {"0770 of the other user's group, NAME.crt renamed over NAME.key", 0770,
     true, true},
    {"1777, a root file moved in at a new key's name", 01777, false, false},
};

/// The store of the test: a.example, and b.example once `with_b`.
std::string AttackStore(bool with_b) {
  std::vector<std::string> entries = {
      Entry("a.example", Base64Encode("cert a"), Base64Encode("KEY a"))};
  if (with_b)
    entries.push_back(
        Entry("b.example", Base64Encode("cert b"), Base64Encode("KEY b")));
  return Store(entries);
}

/// Lays out `out` for `attack`, and beside it a folder anyone may write
/// with a file of root's in it.
void Prepare(const fs::path& scratch, const Attack& attack) {
  // The other user must reach the folders.
  ASSERT_EQ(0, chmod(scratch.c_str(), 0755));
  const fs::path out = scratch / "out", side = scratch / "side";
  ASSERT_TRUE(fs::create_directory(out));
  ASSERT_EQ(0, chown(out.c_str(), 0, attack.their_group ? kOther : 0));
  ASSERT_EQ(0, chmod(out.c_str(), attack.folder_mode));
  ASSERT_TRUE(fs::create_directory(side));
  ASSERT_EQ(0, chmod(side.c_str(), 0777));
  WriteFile(side / "notes", "root's notes\n");
  ASSERT_EQ(0, chmod((side / "notes").c_str(), 0644));
}

/// The other user's move, after the first export of a.example.
void Strike(const fs::path& scratch, const Attack& attack) {
  const fs::path out = scratch / "out";
  const fs::path from =
      attack.rename ? out / "a.example.crt" : scratch / "side" / "notes";
  const fs::path to = out / (attack.rename ? "a.example.key" : "b.example.key");
  ASSERT_EQ(0, AsOther([&] { return rename(from.c_str(), to.c_str()); }))
      << attack.name;
  struct stat st {};
  ASSERT_EQ(0, stat(to.c_str(), &st));
  ASSERT_EQ(0644u, st.st_mode & 07777);
}

/// The key the attack aimed at, once the run after it wrote it.
void CheckKey(const fs::path& scratch, const Attack& attack,
              const char* program) {
  const fs::path key =
      scratch / "out" / (attack.rename ? "a.example.key" : "b.example.key");
  const std::string what = std::string(program) + ", " + attack.name;
  EXPECT_EQ(attack.rename ? "KEY a" : "KEY b", ReadBytes(key)) << what;
  struct stat st {};
  ASSERT_EQ(0, stat(key.c_str(), &st)) << what;
  EXPECT_EQ(0600u, st.st_mode & 07777) << what;
  EXPECT_EQ(geteuid(), st.st_uid) << what;
  EXPECT_EQ(getegid(), st.st_gid) << what;
  EXPECT_EQ(EACCES, OtherOpens(key)) << what;
  if (attack.rename) {
    EXPECT_EQ("cert a", ReadBytes(scratch / "out" / "a.example.crt")) << what;
  }
}

bool CanActAsOther() {
  return AsOther([] { return 0; }) == 0;
}

TEST(SharedFolderTest, AKeyIsNeverLeftReadableByOthersForCertlift) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  if (!CanActAsOther()) GTEST_SKIP() << "cannot act as user 65534";
  for (const Attack& attack : kAttacks) {
    ScopedTempDir scratch;
    Prepare(scratch.path, attack);
    if (HasFatalFailure()) return;
    const fs::path out = scratch.path / "out";
    WriteFile(scratch.path / "acme.json", AttackStore(false));
    auto run = [&] {
      ProcessResult r = RunProcess(g_certlift, {"-acme", "../acme.json"}, out);
      EXPECT_EQ(0, r.status) << attack.name;
      EXPECT_EQ("", r.out) << attack.name;
    };
    run();
    Strike(scratch.path, attack);
    if (HasFatalFailure()) return;
    if (!attack.rename)
      WriteFile(scratch.path / "acme.json", AttackStore(true));
    run();
    CheckKey(scratch.path, attack, "certlift");
  }
}

TEST(SharedFolderTest, AKeyIsNeverLeftReadableByOthersForTheWatcher) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  if (!CanActAsOther()) GTEST_SKIP() << "cannot act as user 65534";
  for (const Attack& attack : kAttacks) {
    ScopedTempDir scratch;
    Prepare(scratch.path, attack);
    if (HasFatalFailure()) return;
    const fs::path out = scratch.path / "out";
    const fs::path store = scratch.path / "acme.json";
    WriteFile(store, AttackStore(false));
    Watcher watcher(out, {"-acme", store.string()});
    ASSERT_TRUE(WaitFor([&] {
      return ReadBytes(out / "a.example.key") == "KEY a";
    })) << watcher.Log();
    Strike(scratch.path, attack);
    if (HasFatalFailure()) return;
    // The store rewritten as its client does, the same entries or one more.
    WriteFile(scratch.path / "acme.json.new", AttackStore(!attack.rename));
    fs::rename(scratch.path / "acme.json.new", store);
    const fs::path key =
        out / (attack.rename ? "a.example.key" : "b.example.key");
    const char* expected = attack.rename ? "KEY a" : "KEY b";
    EXPECT_TRUE(WaitFor([&] { return ReadBytes(key) == expected; }))
        << attack.name << "\n"
        << watcher.Log();
    // What it wrote is final once it reported it.
    WaitFor(
        [&] {
          return watcher.Log().find(attack.rename
                                        ? "a.example.key"
                                        : "b.example.key") != std::string::npos;
        },
        5);
    CheckKey(scratch.path, attack, "certlift-watch");
    EXPECT_EQ(std::string::npos, watcher.Log().find("ERRO")) << watcher.Log();
    double took = 0;
    EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  }
}

// A first export into a folder anyone may change, its syncs slowed down
// under strace: the other user looks for the run's new certificate file
// meanwhile, to rename a file of theirs over it before it takes its name.
TEST(SharedFolderTest, NoOtherUsersFileTakesANewName) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  if (!CanActAsOther()) GTEST_SKIP() << "cannot act as user 65534";
  ScopedTempDir scratch;
  if (RunProcess("strace", {"-o", "/dev/null", "true"}, scratch.path).status !=
      0)
    GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, chmod(scratch.path.c_str(), 0755));
  const fs::path out = scratch.path / "out";
  ASSERT_TRUE(fs::create_directory(out));
  ASSERT_EQ(0, chmod(out.c_str(), 0777));
  WriteFile(scratch.path / "acme.json", AttackStore(false));
  ProcessResult run;
  std::thread certlift([&] {
    run = RunProcess(
        "strace",
        {"-f", "-qq", "-o", "/dev/null", "-E", WithoutLeakCheck(), "-e",
         "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=1500000",
         g_certlift, "-acme", "../acme.json"},
        out);
  });
  // 0: swapped; 1: found nothing to swap in time.
  const int swapped = AsOther([&] {
    const fs::path mine = out / ".mine";
    WriteFile(mine, "their cert");
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".a.example.crt.", 0) == 0 &&
            rename(mine.c_str(), e.path().c_str()) == 0)
          return 0;
      }
      usleep(5000);
    }
    errno = 1;
    return -1;
  });
  certlift.join();
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.out);
  EXPECT_NE(0, swapped) << "a new file stood under a name another user could "
                           "swap";
  EXPECT_EQ("cert a", ReadBytes(out / "a.example.crt"));
  struct stat st {};
  ASSERT_EQ(0, stat((out / "a.example.crt").c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ("KEY a", ReadBytes(out / "a.example.key"));
}

}  // namespace
}  // namespace certlift
