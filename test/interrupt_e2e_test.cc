// Runs the real certlift binary over the files of a few thousand entries
// and interrupts it at random moments with each of the signals that stop
// it: every file must be whole, each entry's pair must match, and the
// process must say how far it got and end by the signal it was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 2000;
/// A run that hangs is ended by this alarm, and then fails as a run that
/// was not ended by the signal sent.
constexpr unsigned kHangSeconds = 120;

/// Interrupted runs per signal; fewer where the environment asks for it
/// (the sanitizer builds, where each run takes several times as long).
int RunsPerSignal() {
  const char* runs = std::getenv("CERTLIFT_INTERRUPT_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 10;
}

/// The main name of `entry` in `generation`. From generation 2 on, one
/// entry in forty has a name of its own, so that its files are new ones
/// (and would be left cut short if they could be).
std::string MainName(int entry, int generation) {
  std::string name = "host" + std::to_string(entry) + ".example.org";
  if (generation > 1 && entry % 40 == generation % 40)
    name = "new" + std::to_string(generation) + "-" + name;
  return name;
}

/// What file `suffix` of `entry` holds in generation `generation`: no
/// generation's bytes equal another's, and their lengths mostly differ, so
/// that a file left half old, half new shows. These texts stand in for
/// certificates and keys; none is a real one.
std::string Content(const char* suffix, int entry, int generation) {
  std::string text = MainName(entry, generation) + suffix + " of generation " +
                     std::to_string(generation) + "\n";
  size_t length = 200 + static_cast<size_t>(entry * 7919 + generation * 104729 +
                                            suffix[1]) %
                            1800;
  text.resize(length, static_cast<char>('a' + generation % 26));
  return text;
}

std::string StoreOf(int generation) {
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i)
    entries.push_back(Entry(MainName(i, generation),
                            Base64Encode(Content(".crt", i, generation)),
                            Base64Encode(Content(".key", i, generation))));
  return Store(entries);
}

void WriteWithMode(const fs::path& path, const std::string& content,
                   mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(content.size()),
            write(fd, content.data(), content.size()));
  close(fd);
}

struct Ending {
  int signal = 0;            ///< the signal that ended the process, or 0
  int status = -1;           ///< its exit status when it exited
  bool core_dumped = false;  ///< whether the system wrote a core of it
  std::string out;           ///< standard output and standard error
};

/// Starts certlift in `dir`, its output to `out_path`; with `core_limit`
/// as its core file size limit. Returns its process id, or -1.
pid_t StartCertlift(const fs::path& dir, const fs::path& out_path,
                    rlim_t core_limit = 0) {
  int out =
      open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = out < 0 ? -1 : fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // A normal start whatever the test runner was given, and no core dump
    // from SIGQUIT in the folder unless asked for.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    struct rlimit core = {core_limit, core_limit};
    setrlimit(RLIMIT_CORE, &core);
    alarm(kHangSeconds);
    execl(g_certlift.c_str(), g_certlift.c_str(), nullptr);
    _exit(127);
  }
  if (out >= 0) close(out);
  return pid;
}

/// Waits for the process `pid` started by StartCertlift to end.
Ending WaitForCertlift(pid_t pid, const fs::path& out_path) {
  Ending ending;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    if (WIFSIGNALED(wstatus)) ending.signal = WTERMSIG(wstatus);
    if (WIFEXITED(wstatus)) ending.status = WEXITSTATUS(wstatus);
    ending.core_dumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
  }
  ending.out = ReadBytes(out_path);
  fs::remove(out_path);
  return ending;
}

/// Runs certlift in `dir` and sends it `signal` after `delay`.
Ending RunAndInterrupt(const fs::path& dir, int signal,
                       std::chrono::microseconds delay) {
  // Made here, so that it exists also when the signal comes before the
  // child could make it.
  fs::path out_path = dir.string() + ".out";
  pid_t pid = StartCertlift(dir, out_path);
  if (pid > 0) {
    std::this_thread::sleep_for(delay);
    kill(pid, signal);
  }
  return WaitForCertlift(pid, out_path);
}

/// The interruption line that ends the log, e.g. "interrupted by SIGTERM:
/// 1834 of 2000 entries not exported", or "" when the log is empty.
std::string LastMessage(const std::string& out) {
  std::vector<std::string> lines = LogMessages(out, "FTAL");
  EXPECT_LE(lines.size(), 1u) << out;
  return lines.empty() ? "" : lines.back();
}

TEST(InterruptTest, InterruptedRunsLeaveEveryFileAndPairWhole) {
  ScopedTempDir dir;
  // The files of generation 0, by the entries' usual names.
  std::vector<std::string> crt(kEntries), key(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    crt[i] = Content(".crt", i, 0);
    key[i] = Content(".key", i, 0);
    WriteWithMode(MainName(i, 0) + ".crt", crt[i], 0644);
    WriteWithMode(MainName(i, 0) + ".key", key[i], 0600);
  }

  // One run left alone gives the length of a run; the signals then come at
  // random moments over that length and a little beyond, a window that
  // each run narrows to where the exports happen.
  WriteFile("acme.json", StoreOf(1));
  auto start = std::chrono::steady_clock::now();
  ProcessResult whole = Certlift();
  const auto run_length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  long earliest = 0, latest = run_length.count() * 6 / 5;
  ASSERT_EQ(0, whole.status) << whole.out;
  ASSERT_EQ("", whole.out);
  for (int i = 0; i < kEntries; ++i) {
    crt[i] = Content(".crt", i, 1);
    key[i] = Content(".key", i, 1);
  }

  std::random_device random_source;
  const unsigned random_start = random_source();
  std::mt19937 random(random_start);
  int generation = 1, runs = 0, before = 0, during = 0, after = 0;
  int torn = 0, mixed = 0, wide = 0, wrong_log = 0, wrong_end = 0, left = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    int during_this_signal = 0;
    // Until one signal at least came while entries were being exported.
    for (int run = 0; run < RunsPerSignal() ||
                      (during_this_signal == 0 && run < 3 * RunsPerSignal());
         ++run, ++runs) {
      ++generation;
      WriteFile("acme.json", StoreOf(generation));
      if (earliest >= latest) {  // the load changed: start over
        earliest = 0;
        latest = run_length.count() * 6 / 5;
      }
      std::chrono::microseconds delay(
          std::uniform_int_distribution<long>(earliest, latest)(random));
      Ending ending = RunAndInterrupt(dir.path, signal, delay);
      std::string trace = std::string(strsignal(signal)) + " after " +
                          std::to_string(delay.count()) + " us, run " +
                          std::to_string(runs) + ", random start " +
                          std::to_string(random_start);

      int old_entries = 0, new_entries = 0;
      for (int i = 0; i < kEntries; ++i) {
        std::string name = MainName(i, generation);
        bool renamed = name != MainName(i, 0);
        std::string old_crt = renamed ? "<missing>" : crt[i];
        std::string old_key = renamed ? "<missing>" : key[i];
        std::string now_crt = ReadBytes(name + ".crt");
        std::string now_key = ReadBytes(name + ".key");
        std::string new_crt = Content(".crt", i, generation);
        std::string new_key = Content(".key", i, generation);
        bool crt_old = now_crt == old_crt, crt_new = now_crt == new_crt;
        bool key_old = now_key == old_key, key_new = now_key == new_key;
        if (!crt_old && !crt_new) {
          ++torn;
          ADD_FAILURE() << name << ".crt is neither old nor new, "
                        << now_crt.size() << " bytes; " << trace;
        }
        if (!key_old && !key_new) {
          ++torn;
          ADD_FAILURE() << name << ".key is neither old nor new, "
                        << now_key.size() << " bytes; " << trace;
        }
        if ((crt_old && key_new) || (crt_new && key_old)) {
          ++mixed;
          ADD_FAILURE() << name << " has a " << (crt_new ? "new" : "old")
                        << " certificate beside an "
                        << (key_new ? "new" : "old") << " key; " << trace;
        }
        old_entries += crt_old && key_old;
        new_entries += crt_new && key_new;
        struct stat st {};
        if (stat((name + ".key").c_str(), &st) == 0 &&
            (st.st_mode & 0777 & ~0600) != 0) {
          ++wide;
          ADD_FAILURE() << name << ".key has mode " << std::oct
                        << (st.st_mode & 0777) << std::dec << "; " << trace;
        }
        if (!renamed) {
          crt[i] = now_crt;
          key[i] = now_key;
        }
      }

      // A new content that did not take its name is gone again.
      for (const std::string& name : Listing()) {
        if (name[0] == '.' && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
          ++left;
          ADD_FAILURE() << name << " was left behind; " << trace;
        }
      }

      // A signal before the exports began ends the process at once (all
      // old); one after they all finished, the same (all new) or not at all
      // (the process had ended). In between, the log ends with the count of
      // entries not exported: those still old.
      std::string message = LastMessage(ending.out);
      bool ended_by_signal = ending.signal == signal;
      bool ok_log = true, ok_end = ended_by_signal;
      if (message.empty() && old_entries == kEntries) {
        ++before;
        // The next run may well be faster: a margin.
        earliest = delay.count() * 3 / 4;
      } else if (message.empty() && new_entries == kEntries) {
        ++after;
        ok_end = ended_by_signal || ending.status == 0;
        latest = delay.count() * 5 / 4;
      } else {
        ++during;
        ++during_this_signal;
        ok_log = message ==
                 "interrupted by SIG" + std::string(sigabbrev_np(signal)) +
                     ": " + std::to_string(old_entries) + " of " +
                     std::to_string(kEntries) + " entries not exported";
      }
      if (!ok_log) {
        ++wrong_log;
        ADD_FAILURE() << "log \"" << ending.out << "\" with " << old_entries
                      << " entries old and " << new_entries << " new; "
                      << trace;
      }
      if (!ok_end) {
        ++wrong_end;
        ADD_FAILURE() << "ended by signal " << ending.signal << ", status "
                      << ending.status << "; " << trace;
      }
    }
    // Otherwise every moment missed the exports, and the test proved little.
    EXPECT_GT(during_this_signal, 0) << strsignal(signal);
  }
  std::cout << runs << " interrupted runs of " << kEntries << " entries ("
            << run_length.count() / 1000 << " ms uninterrupted): " << before
            << " before the exports, " << during << " during them, " << after
            << " after; " << torn << " torn files, " << mixed
            << " mixed pairs, " << left << " new contents left, " << wide
            << " key files too wide, " << wrong_log << " wrong logs, "
            << wrong_end << " wrong ends; random start " << random_start
            << "\n";
}

TEST(InterruptTest, SignalsAtTheEndOfARunEndItBySignalOrFindItDone) {
  // Short runs, each sent SIGINT at a random moment around its end: while
  // it finishes its last entries, logs, returns from main or exits. The
  // process either ends by the signal or had finished its work, never
  // otherwise (a crash, a signal lost while the run still went on).
  ScopedTempDir dir;
  const int kSmall = 40;
  std::vector<std::string> entries;
  for (int i = 0; i < kSmall; ++i)
    entries.push_back(Entry(MainName(i, 1), Base64Encode(Content(".crt", i, 1)),
                            Base64Encode(Content(".key", i, 1))));
  WriteFile("acme.json", Store(entries));
  auto clear = [] {
    for (const std::string& name : Listing())
      if (name != "acme.json") fs::remove(name);
  };
  // One run left alone, as the parent sees it, gives the first delay. Then
  // each run is sent the signal a little later than the one before when
  // that one was ended by it, a little sooner when it had finished first:
  // the moments gather around the end of a run, however long the load
  // makes runs.
  clear();
  auto start = std::chrono::steady_clock::now();
  Ending whole = RunAndInterrupt(dir.path, 0, std::chrono::microseconds(0));
  const long length = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  ASSERT_EQ(0, whole.status) << whole.out;

  std::random_device random_source;
  const unsigned random_start = random_source();
  std::mt19937 random(random_start);
  const int kRuns = 10 * RunsPerSignal();
  int by_signal = 0, done = 0, wrong = 0;
  long next = length;
  for (int run = 0; run < kRuns; ++run) {
    clear();
    std::chrono::microseconds delay(std::uniform_int_distribution<long>(
        next * 9 / 10, next * 11 / 10)(random));
    Ending ending = RunAndInterrupt(dir.path, SIGINT, delay);
    bool finished = ending.status == 0 && ending.out.empty();
    for (int i = 0; i < kSmall && finished; ++i)
      finished = ReadBytes(MainName(i, 1) + ".crt") == Content(".crt", i, 1) &&
                 ReadBytes(MainName(i, 1) + ".key") == Content(".key", i, 1);
    if (ending.signal == SIGINT) {
      ++by_signal;
      next = next * 5 / 4 + 1;
    } else if (finished) {
      ++done;
      next = next * 4 / 5;
    } else {
      ++wrong;
      ADD_FAILURE() << "ended by signal " << ending.signal << ", status "
                    << ending.status << ", log \"" << ending.out
                    << "\"; SIGINT after " << delay.count() << " us, run "
                    << run << ", random start " << random_start;
    }
  }
  std::cout << kRuns << " runs of " << kSmall << " entries (" << length
            << " us uninterrupted, " << next
            << " us at last) sent SIGINT around their end: " << by_signal
            << " ended by it, " << done << " done before, " << wrong
            << " otherwise; random start " << random_start << "\n";
  // Otherwise the moments missed the end of the runs.
  EXPECT_GT(by_signal, 0);
  EXPECT_GT(done, 0);
}

TEST(InterruptTest, QuitDuringTheExportsLeavesNoCoreFile) {
  // SIGQUIT's default action dumps core; with no limit on its size, a core
  // would hold the decoded keys. Where the system pipes cores to a handler
  // instead of writing a file, the wait status still tells that one was
  // made. Sent once the first files are out; a try counts when the run was
  // still exporting then, and tries go on until one does.
  std::string pattern = ReadBytes("/proc/sys/kernel/core_pattern");
  const std::string store = StoreOf(1);
  int tries = 0, during = 0;
  for (; tries < 10 && during == 0; ++tries) {
    SCOPED_TRACE("try " + std::to_string(tries));
    ScopedTempDir dir;
    WriteFile("acme.json", store);
    fs::path out_path = dir.path.string() + ".out";
    pid_t pid = StartCertlift(dir.path, out_path, RLIM_INFINITY);
    ASSERT_GT(pid, 0);
    for (int wait = 0; wait < 20000 && !fs::exists(MainName(0, 1) + ".key");
         ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The limit the process set itself, as the system shows it.
    std::string limits = ReadBytes("/proc/" + std::to_string(pid) + "/limits");
    kill(pid, SIGQUIT);
    Ending ending = WaitForCertlift(pid, out_path);
    EXPECT_FALSE(ending.core_dumped) << "core pattern " << pattern;
    for (const std::string& name : Listing())
      EXPECT_NE(0u, name.rfind("core", 0)) << name;
    std::smatch limit;
    if (std::regex_search(limits, limit,
                          std::regex(R"(Max core file size +(\S+) +(\S+))"))) {
      EXPECT_EQ("0", limit[1].str()) << limits;
    }
    if (ending.out.find("interrupted by SIGQUIT") != std::string::npos) {
      ++during;
      EXPECT_EQ(SIGQUIT, ending.signal) << ending.out;
    } else {
      // The exports were done: the run ended as usual, or by the signal
      // on its way out.
      EXPECT_TRUE(ending.status == 0 || ending.signal == SIGQUIT)
          << "status " << ending.status << ", signal " << ending.signal << ": "
          << ending.out;
    }
  }
  EXPECT_EQ(1, during) << "every signal came after the exports";
  std::cout << "core pattern: " << pattern
            << "SIGQUIT during the exports at try " << tries << "\n";
}

}  // namespace
}  // namespace certlift
