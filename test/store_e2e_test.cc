// Runs the real certlift binary on stores whose shape or kind tests how the
// store is read: long runs of whitespace between entries (the memory of a
// run from a file and through a pipe, taken from the kernel's account of
// the finished process), and a FIFO whose writer comes after certlift.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CERTLIFT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CERTLIFT_SANITIZED 1
#endif
#endif

/// Whether a run's peak memory is the program's own: sanitizers map far
/// more up front.
#ifdef CERTLIFT_SANITIZED
constexpr bool kPeakIsTheProgramsOwn = false;
#else
constexpr bool kPeakIsTheProgramsOwn = true;
#endif

/// A store given as parts: JSON text, and runs of spaces written without
/// ever being held in memory whole, so that this process stays small (a
/// child's peak memory counts the pages of the process it was forked from).
struct Part {
  std::string text;
  size_t spaces = 0;
};

/// Writes `parts` in order to `fd`; false once the reader is gone.
bool WriteParts(int fd, const std::vector<Part>& parts) {
  const std::string spaces(1 << 16, ' ');
  auto put = [fd](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  for (const Part& part : parts) {
    if (!put(part.text.data(), part.text.size())) return false;
    for (size_t left = part.spaces; left > 0;) {
      size_t n = std::min(left, spaces.size());
      if (!put(spaces.data(), n)) return false;
      left -= n;
    }
  }
  return true;
}

/// How a finished run of certlift ended.
struct Finished {
  int status = -1;    ///< exit status, -1 when ended by a signal
  int signal = 0;     ///< the signal that ended it
  long peak_kib = 0;  ///< largest resident set, from wait4
  std::string out;
};

/// A run of certlift in the working directory, its log in a file beside it.
struct Child {
  pid_t pid = -1;
  fs::path log;

  /// Starts certlift with `args`; standard input is `in` (closed here).
  Child(const std::vector<std::string>& args, int in)
      : log(fs::current_path().string() + ".log") {
    std::vector<std::string> all = {g_certlift};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      // Signals end it as they end a program started from a shell.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
      alarm(120);  // a run that hangs ends, and fails its test
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in);
  }

  /// Whether it has ended, without waiting; then `finished` tells how.
  bool Ended(Finished* finished, int options = WNOHANG) {
    int wstatus = 0;
    struct rusage usage {};
    pid_t got = wait4(pid, &wstatus, options, &usage);
    if (got != pid) return false;
    if (WIFEXITED(wstatus)) finished->status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) finished->signal = WTERMSIG(wstatus);
    finished->peak_kib = usage.ru_maxrss;
    finished->out = ReadBytes(log);
    fs::remove(log);
    return true;
  }

  Finished Wait() {
    Finished finished;
    Ended(&finished, 0);
    return finished;
  }
};

int DevNull() { return open("/dev/null", O_RDONLY); }

/// Runs certlift with `args` on the store `parts` written to acme.json.
Finished FromFile(const std::vector<Part>& parts,
                  const std::vector<std::string>& args) {
  int fd = open("acme.json", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(fd >= 0 && WriteParts(fd, parts));
  close(fd);
  Finished finished = Child(args, DevNull()).Wait();
  fs::remove("acme.json");
  return finished;
}

/// Runs certlift with `args` and `-acme /dev/stdin`, a pipe that this
/// process fills with `parts` as certlift reads.
Finished ThroughPipe(const std::vector<Part>& parts,
                     std::vector<std::string> args) {
  int p[2];
  EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
  args.insert(args.end(), {"-acme", "/dev/stdin"});
  Child child(args, p[0]);
  WriteParts(p[1], parts);
  close(p[1]);
  return child.Wait();
}

/// Where a long run of whitespace lies around the two entries.
struct Gaps {
  const char* name;
  size_t before_comma, after_comma, before_end;
};

TEST(StoreReadingTest, WhitespaceBetweenEntriesCostsNoMemory) {
  // A run of spaces larger than any run may hold beside its entries.
  constexpr size_t kGap = size_t{128} << 20;
  const std::string a = Entry("a.example", Base64Encode(std::string(600, 'a')),
                              Base64Encode("key a"));
  const std::string b = Entry("b.example", Base64Encode(std::string(600, 'b')),
                              Base64Encode("key b"));
  const std::string whole = Store({"\x01"});
  const std::string head = whole.substr(0, whole.find('\x01'));
  const std::string tail = whole.substr(whole.find('\x01') + 1);
  const Gaps cases[] = {
      {"after the comma", 0, kGap, 0},
      {"before the comma", kGap, 0, 0},
      {"after the last entry", 0, 0, kGap},
  };
  // The memory a run may take: 64 MB and twice the largest entry.
  const long limit_kib = 64 * 1024 + 2 * static_cast<long>(a.size()) / 1024;
  for (const Gaps& gaps : cases) {
    std::vector<Part> parts = {{head + a, gaps.before_comma},
                               {",", gaps.after_comma},
                               {b, gaps.before_end},
                               {tail}};
    for (bool pipe : {false, true}) {
      for (bool filtered : {false, true}) {
        SCOPED_TRACE(std::string(gaps.name) + (pipe ? ", pipe" : ", file") +
                     (filtered ? ", filtered" : ""));
        ScopedTempDir dir;
        std::vector<std::string> args;
        if (filtered) args = {"-domain", "b.example"};
        Finished r = pipe ? ThroughPipe(parts, args) : FromFile(parts, args);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string(600, 'b'), ReadBytes("b.example.crt"));
        EXPECT_EQ("key b", ReadBytes("b.example.key"));
        EXPECT_EQ(filtered ? 2u : 4u, Listing().size());
        if (kPeakIsTheProgramsOwn) {
          EXPECT_LE(r.peak_kib, limit_kib);
        }
      }
    }
  }
}

/// Whether `pid` sleeps with `path` open: a FIFO store it waits on.
bool Waits(pid_t pid, const fs::path& path) {
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || stat.substr(paren, 3) != ") S")
    return false;
  std::error_code ec;
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

/// Starts certlift on the FIFO acme.json and returns once it waits for a
/// writer; false (with `finished` set) when it ended instead.
bool StartWaiting(std::unique_ptr<Child>* child, Finished* finished) {
  EXPECT_EQ(0, mkfifo("acme.json", 0600));
  const fs::path fifo = fs::absolute("acme.json");
  *child = std::make_unique<Child>(std::vector<std::string>{}, DevNull());
  for (;;) {
    if ((*child)->Ended(finished)) return false;
    if (Waits((*child)->pid, fifo)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(StoreReadingTest, AFifoStoreWaitsForItsWriterAndReadsUntilItCloses) {
  ScopedTempDir dir;
  std::unique_ptr<Child> child;
  Finished finished;
  ASSERT_TRUE(StartWaiting(&child, &finished))
      << "ended before a writer came: " << finished.out;
  const std::string store = Store(
      {Entry("a.example", Base64Encode("cert a"), Base64Encode("key a")),
       Entry("b.example", Base64Encode("cert b"), Base64Encode("key b"))});
  int fd = open("acme.json", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Half the store, then a pause until certlift waits for more.
  const size_t half = store.size() / 2;
  ASSERT_TRUE(WriteParts(fd, {{store.substr(0, half)}}));
  const fs::path fifo = fs::absolute("acme.json");
  bool ended = false;
  while (!ended && !Waits(child->pid, fifo)) {
    ended = child->Ended(&finished);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(ended) << "ended before its writer closed: " << finished.out;
  WriteParts(fd, {{store.substr(half)}});
  close(fd);
  if (!ended) finished = child->Wait();
  EXPECT_EQ(0, finished.status) << finished.out;
  EXPECT_EQ("", finished.out);
  EXPECT_EQ("cert a", ReadBytes("a.example.crt"));
  EXPECT_EQ("key b", ReadBytes("b.example.key"));
}

TEST(StoreReadingTest, ASignalEndsTheWaitForAFifoWriter) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ScopedTempDir dir;
    std::unique_ptr<Child> child;
    Finished finished;
    ASSERT_TRUE(StartWaiting(&child, &finished))
        << "ended before a writer came: " << finished.out;
    kill(child->pid, sig);
    finished = child->Wait();
    EXPECT_EQ(sig, finished.signal);
    EXPECT_EQ("", finished.out);
    EXPECT_EQ(std::set<std::string>{"acme.json"}, Listing());
  }
}

/// Waits up to ten seconds for `path` to be a symbolic link.
bool WaitForLink(const std::string& path) {
  struct stat st {};
  for (int i = 0; i < 1000; ++i) {
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// Makes a symbolic link at `link` to `target` that belongs to `owner`, as
/// if that user had planted it.
void PlantLink(const std::string& target, const std::string& link,
               uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(0, lchown(link.c_str(), owner, owner)) << link;
}

/// Sets up, in the working directory, root's store alone in `vault` (of
/// the entry vault.example) and the store of the user `other` in `theirs`
/// (of the entry theirs.example).
void PlantStores(uid_t other) {
  fs::create_directory("vault");
  ASSERT_EQ(0, chmod("vault", 0700));
  WriteFile("vault/acme.json",
            Store({Entry("vault.example", Base64Encode("vault cert"),
                         Base64Encode("vault key"))}));
  ASSERT_EQ(0, chmod("vault/acme.json", 0600));
  fs::create_directory("theirs");
  WriteFile("theirs/acme.json",
            Store({Entry("theirs.example", Base64Encode("their cert"),
                         Base64Encode("their key"))}));
  ASSERT_EQ(0, chown("theirs", other, other));
  ASSERT_EQ(0, chown("theirs/acme.json", other, other));
}

TEST(StoreReadingTest, AStoreIsReachedOnlyThroughLinksItsOwnerMaySet) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing links to another user needs root";
  const uid_t kOther = 65534;
  // `vault` is root's alone; `theirs` (folder and store) the other user's;
  // `shared` is root's folder where each case plants its links. A file of
  // root's that is no store: a byte of it must not reach the log.
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* path;     // the store as given
    const char* refused;  // the link named in the refusal, if any
    const char* written;  // the entry exported, if any
  } cases[] = {
      {"another user's link to root's store",
       [&] { PlantLink("../vault/acme.json", "shared/acme.json", kOther); },
       "shared/acme.json", "shared/acme.json", nullptr},
      {"another user's link to a secret that is no store",
       [&] { PlantLink("../vault/secret", "shared/acme.json", kOther); },
       "shared/acme.json", "shared/acme.json", nullptr},
      {"another user's link to a folder of root's on the way",
       [&] { PlantLink("../vault", "shared/d", kOther); }, "shared/d/acme.json",
       "shared/d", nullptr},
      {"root's link to another user's link to root's store",
       [&] {
         PlantLink("l2", "shared/acme.json", 0);
         PlantLink("../vault/acme.json", "shared/l2", kOther);
       },
       "shared/acme.json", "shared/l2", nullptr},
      {"another user's link to another user's link to root's store",
       [&] {
         PlantLink("l2", "shared/acme.json", kOther);
         PlantLink("../vault/acme.json", "shared/l2", kOther);
       },
       "shared/acme.json", "shared/acme.json", nullptr},
      {"another user's link to that user's store",
       [&] { PlantLink("../theirs/acme.json", "shared/acme.json", kOther); },
       "shared/acme.json", nullptr, "theirs.example"},
      {"another user's link to that user's folder",
       [&] { PlantLink("../theirs", "shared/d", kOther); },
       "shared/d/acme.json", nullptr, "theirs.example"},
      {"root's link to root's store",
       [&] { PlantLink("../vault/acme.json", "shared/acme.json", 0); },
       "shared/acme.json", nullptr, "vault.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ASSERT_NO_FATAL_FAILURE(PlantStores(kOther));
    WriteFile("vault/secret", "root:SECRET");
    ASSERT_EQ(0, chmod("vault/secret", 0600));
    fs::create_directory("shared");
    c.plant();
    const std::set<std::string> before = Listing();
    ProcessResult r = Certlift({"-acme", c.path});
    if (c.refused) {
      EXPECT_EQ(1, r.status) << r.out;
      const std::string path = c.path, link = c.refused;
      EXPECT_EQ(std::vector<std::string>{"Unable to read file '" + path +
                                         "', error: open " + path +
                                         ": the link " + link +
                                         " belongs to another user than what "
                                         "it leads to"},
                LogMessages(r.out, "FTAL"));
      EXPECT_EQ(std::string::npos, r.out.find("SECRET")) << r.out;
      EXPECT_EQ(std::string::npos, r.out.find("unexpected")) << r.out;
      EXPECT_EQ(before, Listing());
    } else {
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_EQ("", r.out);
      const std::string key = std::string(c.written) + ".key";
      EXPECT_EQ(
          c.written == std::string("vault.example") ? "vault key" : "their key",
          ReadBytes(key));
    }
  }
}

/// Sets up, in the working directory, root's store alone in `vault`,
/// another user's store in `theirs`, and `shared`, a folder everyone may
/// write (1777), where that user swaps a link between the two stores.
void PlantRace(uid_t other) {
  ASSERT_EQ(0, chmod(".", 0755));
  ASSERT_NO_FATAL_FAILURE(PlantStores(other));
  fs::create_directory("shared");
  ASSERT_EQ(0, chmod("shared", 01777));
}

TEST(StoreReadingTest, ALinkSwappedWhileItIsCheckedNeverLeadsToAnotherStore) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing links to another user needs root";
  const uid_t kOther = 65534;
  ScopedTempDir dir;
  PlantRace(kOther);
  LinkSwapper swapper("shared/acme.json", "../theirs/acme.json",
                      "../vault/acme.json", kOther);
  ASSERT_GT(swapper.pid, 0);
  ASSERT_TRUE(WaitForLink("shared/acme.json"));
  int vault = 0, theirs = 0, refused = 0;
  const int runs = 300;
  for (int i = 0; i < runs; ++i) {
    ProcessResult r = Certlift({"-acme", "shared/acme.json"});
    if (fs::exists("vault.example.key")) ++vault;
    if (fs::exists("theirs.example.key")) ++theirs;
    if (r.status == 1) ++refused;
    fs::remove("vault.example.crt");
    fs::remove("vault.example.key");
    fs::remove("theirs.example.crt");
    fs::remove("theirs.example.key");
  }
  std::printf("%d runs: %d read root's store, %d that user's, %d refused\n",
              runs, vault, theirs, refused);
  EXPECT_EQ(0, vault);
  // Both sides of the race were met.
  EXPECT_GT(theirs, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace certlift
