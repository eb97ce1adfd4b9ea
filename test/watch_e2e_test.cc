// Runs the real certlift-watch over a store that is rewritten as ACME
// clients rewrite theirs, and checks its files against what certlift itself
// writes for the final store, the program it starts after each export that
// changed files, its stillness while nothing changes, and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"
#include "watch_e2e_util.h"

namespace certlift {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteInPlace(const fs::path& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  WriteAll(fd, bytes);
  close(fd);
}

/// The ways an ACME client rewrites its store.
enum class Rewrite { InPlace, RenameOver, RemoveAndCreate, CutShortThenWhole };

void RewriteStore(const fs::path& path, const std::string& bytes, Rewrite how) {
  switch (how) {
    case Rewrite::InPlace:
      WriteInPlace(path, bytes);
      break;
    case Rewrite::RenameOver: {
      fs::path temp = path.string() + ".tmp";
      WriteInPlace(temp, bytes);
      fs::rename(temp, path);
      break;
    }
    case Rewrite::RemoveAndCreate:
      fs::remove(path);
      WriteInPlace(path, bytes);
      break;
    case Rewrite::CutShortThenWhole:
      WriteInPlace(path, std::string_view(bytes).substr(0, bytes.size() / 3));
      WriteInPlace(path, bytes);
      break;
  }
}

/// What certlift itself writes for `store` into a folder that held
/// `before`.
Files CertliftWrites(const std::string& store, const Files& before) {
  ScopedTempDir dir;
  for (const auto& [name, bytes] : before) WriteFile(name, bytes);
  WriteFile("acme.json", store);
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status) << r.out;
  return Outputs(".");
}

/// One run of the program started by -exec, as the recorder logged it: the
/// names it was given and the files of the folder while it ran.
struct ExecRecord {
  std::vector<std::string> names;
  Files files;
};

/// A recorder for -exec: appends its arguments (the names "{}" gave, each
/// "./NAME", without "./"), then each output file's name and checksum, to
/// the log given as its first argument.
const char kRecorder[] =
    "log=$1; shift\n"
    "{ printf 'exec'; for a; do printf ' %s' \"${a#./}\"; done; printf "
    "'\\n'\n"
    "  for f in *.crt *.key; do [ -f \"$f\" ] && printf '%s %s\\n' \"$f\" "
    "\"$(cksum < \"$f\")\"; done\n"
    "  printf 'end\\n'; } >> \"$log\"\n";

std::vector<ExecRecord> ReadRecords(const fs::path& log) {
  std::vector<ExecRecord> records;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("exec", 0) == 0) {
      records.emplace_back();
      std::istringstream words(line.substr(4));
      std::string name;
      while (words >> name) records.back().names.push_back(name);
    } else if (line != "end" && !records.empty()) {
      size_t space = line.find(' ');
      records.back().files[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return records;
}

/// The checksums of `files` as the recorder writes them.
Files Checksums(const fs::path& dir) {
  Files sums;
  for (const auto& [name, bytes] : Outputs(dir)) {
    ProcessResult r = RunProcess("sh", {"-c", "cksum < '" + name + "'"}, dir);
    std::string sum = r.out;
    while (!sum.empty() && sum.back() == '\n') sum.pop_back();
    sums[name] = sum;
  }
  return sums;
}

TEST(WatchTest, ThousandRewritesEndInTheFilesOfTheFinalStore) {
  constexpr int kEntries = 12, kRewrites = 1000;
  Folders f;
  fs::path recorder = f.scratch.path / "recorder.sh";
  fs::path exec_log = f.scratch.path / "exec.log";
  WriteFile(recorder, kRecorder);
  std::vector<int> versions(kEntries, 0);
  WriteFile(f.store, StoreOf(versions));
  Watcher watcher(f.out, {"-acme", f.store.string(), "-exec", "/bin/sh",
                          recorder.string(), exec_log.string(), "{}"});
  ASSERT_GT(watcher.pid, 0);

  std::random_device random_source;
  const unsigned random_start = random_source();
  std::mt19937 random(random_start);
  SCOPED_TRACE("random start " + std::to_string(random_start));
  Files expected = CertliftWrites(StoreOf(versions), {});
  ASSERT_TRUE(WaitFor([&] { return Outputs(f.out) == expected; }))
      << watcher.Log();

  int version = 0, bursts = 0, mismatches = 0;
  int ways[4] = {};
  for (int done = 0; done < kRewrites; ++bursts) {
    int length = std::uniform_int_distribution<int>(1, 40)(random);
    // Most bursts come at once; some have pauses long enough for an
    // export to begin in the middle of them.
    int pause_ms = std::uniform_int_distribution<int>(0, 3)(random) == 0
                       ? std::uniform_int_distribution<int>(0, 120)(random)
                       : 0;
    for (int i = 0; i < length && done < kRewrites; ++i, ++done) {
      // A renewal of one to three entries; now and then the very same
      // bytes again, which changes no file.
      if (std::uniform_int_distribution<int>(0, 9)(random) != 0) {
        int renewals = std::uniform_int_distribution<int>(1, 3)(random);
        for (int r = 0; r < renewals; ++r)
          versions[std::uniform_int_distribution<int>(
              0, kEntries - 1)(random)] = ++version;
      }
      int way = std::uniform_int_distribution<int>(0, 3)(random);
      ++ways[way];
      RewriteStore(f.store, StoreOf(versions), static_cast<Rewrite>(way));
      if (pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>(0, pause_ms)(random)));
    }
    expected = CertliftWrites(StoreOf(versions), expected);
    if (!WaitFor([&] { return Outputs(f.out) == expected; })) {
      ++mismatches;
      ADD_FAILURE() << "after burst " << bursts << " (" << done
                    << " rewrites) the files are not those of the store";
      break;
    }
  }
  // The last export that changed files has had its program run.
  Files sums = Checksums(f.out);
  EXPECT_TRUE(WaitFor([&] {
    std::vector<ExecRecord> records = ReadRecords(exec_log);
    return !records.empty() && records.back().files == sums;
  })) << "the program did not run after the last export";

  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(std::vector<std::string>{}, Unexpected(watcher.Log()))
      << watcher.Log();

  // Each run of the program was given exactly the files that changed since
  // the one before (the first: since the empty folder), none without one.
  std::vector<ExecRecord> records = ReadRecords(exec_log);
  Files before;
  int wrong = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    std::vector<std::string> differ;
    for (const auto& [name, sum] : records[k].files)
      if (before.count(name) == 0 || before.at(name) != sum)
        differ.push_back(name);
    if (records[k].names != differ || differ.empty()) {
      ++wrong;
      ADD_FAILURE() << "run " << k << " of the program was given "
                    << testing::PrintToString(records[k].names)
                    << ", the files that changed were "
                    << testing::PrintToString(differ);
    }
    before = records[k].files;
  }
  std::cout << kRewrites << " rewrites in " << bursts << " bursts (in place "
            << ways[0] << ", renamed over " << ways[1]
            << ", removed and created " << ways[2] << ", cut short then whole "
            << ways[3] << "): " << mismatches << " endings wrong, "
            << records.size() << " runs of the program, " << wrong
            << " with other names than the changed files; random start "
            << random_start << "\n";
}

/// The CPU time in clock ticks and the context switches of the process's
/// main thread, which alone runs while the watcher waits (a sanitizer's
/// runtime may keep a thread of its own busy beside it).
std::string Activity(pid_t pid) {
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/stat");
  // utime and stime are fields 14 and 15; the name in field 2 may hold
  // spaces, so count from its closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field, times;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) times += field + " ";
  std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
  std::istringstream lines(status);
  std::string line, switches;
  while (std::getline(lines, line))
    if (line.find("ctxt_switches") != std::string::npos) switches += line + " ";
  return "cpu ticks " + times + switches;
}

TEST(WatchTest, IdleUsesNoProcessorTimeAndIsNeverWoken) {
  Folders f;
  WriteFile(f.store, StoreOf({1, 2, 3}));
  Watcher watcher(f.out, {"-acme", f.store.string()});
  ASSERT_TRUE(WaitFor([&] { return Outputs(f.out).size() == 6; }));
  // Until the first export has wound down: the main thread waits in poll,
  // and two readings are alike (a sync of the export's files may hold it
  // still for a while, but not in poll).
  std::string before;
  const std::string wchan = "/proc/" + std::to_string(watcher.pid) + "/wchan";
  // Where the kernel hides the names of its functions, wchan reads "0".
  auto waits_elsewhere = [&] {
    std::string in = ReadBytes(wchan);
    return in.find("poll") == std::string::npos && in != "0" && !in.empty();
  };
  ASSERT_TRUE(WaitFor([&] {
    if (waits_elsewhere()) return false;
    std::string now = Activity(watcher.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    before = Activity(watcher.pid);
    return now == before && !waits_elsewhere();
  }));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(before, Activity(watcher.pid));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

TEST(WatchTest, StopsWithStatusZeroWithinASecondWhateverItIsDoing) {
  struct Case {
    const char* what;
    int signal;
    /// The store is rewritten every 10 ms until the watcher has ended, so
    /// that it waits for a stand-still that never comes.
    bool churn;
    /// What -exec's program does after the first export.
    std::string then;
    std::vector<std::string> messages;  ///< what the stop logs
  } cases[] = {
      {"idle, SIGTERM", SIGTERM, false, "", {}},
      {"idle, SIGINT", SIGINT, false, "", {}},
      {"idle, SIGQUIT", SIGQUIT, false, "", {}},
      {"waiting for the store to stand still", SIGTERM, true, "", {}},
      {"while -exec's program runs",
       SIGTERM,
       false,
       "; sleep 5",
       {"ERRO program 'sh' left running: the watch was stopped"}},
      {"while -exec's program runs and the store keeps changing",
       SIGTERM,
       true,
       "; sleep 5",
       {"ERRO program 'sh' left running: the watch was stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folders f;
    WriteFile(f.store, StoreOf({1, 2}));
    fs::path ready = f.scratch.path / "ready";
    Watcher watcher(f.out, {"-acme", f.store.string(), "-exec", "sh", "-c",
                            ": > '" + ready.string() + "'" + c.then});
    // The program runs once the first export is over.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); })) << watcher.Log();
    std::atomic<bool> churning = c.churn;
    std::thread writer([&] {
      for (int v = 3; churning.load(); ++v) {
        WriteFile(f.store, StoreOf({v, v}));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    if (c.churn) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double took = 0;
    int status = watcher.Stop(c.signal, 5, &took);
    churning = false;
    writer.join();
    EXPECT_EQ(0, status) << watcher.Log();
    EXPECT_LT(took, StopLimit());
    EXPECT_EQ(c.messages, Messages(watcher.Log()));
  }
}

TEST(WatchTest, HangupExportsAtOnce) {
  Folders f;
  WriteFile(f.store, StoreOf({1, 2}));
  fs::path marker = f.scratch.path / "exported";
  // The program marks the end of each export that changed files.
  Watcher watcher(
      f.out, {"-acme", f.store.string(), "-exec", "touch", marker.string()});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
  fs::remove(marker);
  // A removed output file is no change of the store: only SIGHUP brings it
  // back, at once, without waiting for the store to stand still.
  fs::remove(f.out / (MainName(1) + ".key"));
  kill(watcher.pid, SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); })) << watcher.Log();
  EXPECT_EQ(Content(".key", 1, 2), ReadBytes(f.out / (MainName(1) + ".key")));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()));
}

TEST(WatchTest, WaitsForAMissingStoreOrFolderAndGoesOnAfterFailures) {
  Folders f;
  fs::path folder = f.store_dir / "sub";
  fs::path store = folder / "acme.json";
  Watcher watcher(f.out, {"-acme", store.string()});
  // A file that cannot be written, as the disk words it.
  const std::string refused = "ERRO ";
  const std::string waiting = "ERRO waiting for store file '" + store.string() +
                              "': No such file or directory";
  // Each step, then the number of output files and the beginnings of the
  // log's messages once the watcher has dealt with it.
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t files;
    std::vector<std::string> messages;
  } steps[] = {
      {"neither folder nor store", [] {}, 0, {waiting}},
      {"folder and store made",
       [&] {
         fs::create_directory(folder);
         WriteFile(store, StoreOf({1}));
       },
       2,
       {waiting}},
      {"store removed", [&] { fs::remove(store); }, 2, {waiting, waiting}},
      {"store back",
       [&] {
         WriteFile(store, StoreOf({2, 2}));
       },
       4,
       {waiting, waiting}},
      {"store not JSON",
       [&] { WriteFile(store, "{\"myresolver\": ["); },
       4,
       {waiting, waiting,
        "ERRO Unable to parse file '" + store.string() + "', error: "}},
      {"a folder where a file goes",
       [&] {
         fs::create_directory(f.out / (MainName(2) + ".crt"));
         WriteFile(store, StoreOf({3, 3, 3}));
       },
       6,
       {waiting, waiting,
        "ERRO Unable to parse file '" + store.string() + "', error: ",
        refused}},
      {"folder removed",
       [&] { fs::remove_all(folder); },
       6,
       {waiting, waiting,
        "ERRO Unable to parse file '" + store.string() + "', error: ", refused,
        waiting}},
      {"folder and store back",
       [&] {
         fs::create_directory(folder);
         WriteFile(store, StoreOf({4, 4, 4}));
       },
       6,
       {waiting, waiting,
        "ERRO Unable to parse file '" + store.string() + "', error: ", refused,
        waiting, refused, "ERRO kept file '" + MainName(2) + ".key'"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    auto matches = [&] {
      std::vector<std::string> got = Messages(watcher.Log());
      if (got.size() != s.messages.size()) return false;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i].rfind(s.messages[i], 0) != 0) return false;
      return Outputs(f.out).size() == s.files;
    };
    ASSERT_TRUE(WaitFor(matches))
        << watcher.Log() << Outputs(f.out).size() << " files";
  }
  // New contents take their names at the end of the run, after its lines.
  EXPECT_TRUE(WaitFor([&] {
    return ReadBytes(f.out / (MainName(0) + ".crt")) == Content(".crt", 0, 4) &&
           ReadBytes(f.out / (MainName(1) + ".key")) == Content(".key", 1, 4);
  })) << watcher.Log();
  EXPECT_EQ(Content(".crt", 0, 4), ReadBytes(f.out / (MainName(0) + ".crt")));
  EXPECT_EQ(Content(".key", 1, 4), ReadBytes(f.out / (MainName(1) + ".key")));
  // Kept beside the certificate that could not be written.
  EXPECT_EQ(Content(".key", 2, 3), ReadBytes(f.out / (MainName(2) + ".key")));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

/// The files that process `pid` holds open and that have no name left,
/// but for its anonymous memory files (the program's list of names, held
/// for a moment as the program starts).
std::vector<std::string> HeldWithoutAName(pid_t pid) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().ends_with(" (deleted)") &&
        !target.string().starts_with("/memfd:"))
      held.push_back(target.string());
  }
  return held;
}

// A store renamed over the one the last export read is freed when the
// watcher lets go of the old one: not before the renewal's program has
// ended (out of the way of the export and the program), and not later.
TEST(WatchTest, LetsGoOfAReplacedStoreOnceTheProgramHasEnded) {
  Folders f;
  WriteFile(f.store, StoreOf({1, 1}));
  fs::path started = f.scratch.path / "started";
  fs::path gate = f.scratch.path / "gate";
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  // Each run of the program marks its start, then waits for a line.
  Watcher watcher(f.out, {"-acme", f.store.string(), "-exec", "sh", "-c",
                          "echo >> \"$0\"; read line < \"$1\"",
                          started.string(), gate.string()});
  auto runs = [&] {
    std::error_code ec;
    return fs::exists(started, ec) ? ReadBytes(started).size() : 0;
  };
  auto open_gate = [&] {
    int fd = open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    WriteAll(fd, "go\n");
    close(fd);
  };
  ASSERT_TRUE(WaitFor([&] { return runs() == 1; })) << watcher.Log();
  open_gate();
  for (int renewal = 2; renewal <= 3; ++renewal) {
    SCOPED_TRACE("renewal " + std::to_string(renewal));
    RewriteStore(f.store, StoreOf({1, renewal}), Rewrite::RenameOver);
    ASSERT_TRUE(WaitFor([&] { return runs() == size_t(renewal); }))
        << watcher.Log();
    EXPECT_EQ(Content(".key", 1, renewal),
              ReadBytes(f.out / (MainName(1) + ".key")));
    // The program runs: the store that was renamed over is still held.
    std::vector<std::string> held = HeldWithoutAName(watcher.pid);
    EXPECT_EQ(std::vector<std::string>{f.store.string() + " (deleted)"}, held);
    open_gate();
    EXPECT_TRUE(
        WaitFor([&] { return HeldWithoutAName(watcher.pid).empty(); }, 5))
        << "still held after the program ended";
  }
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()));
}

TEST(WatchTest, LogsHowTheProgramEndedWhenItFailed) {
  struct Case {
    std::vector<std::string> exec;
    std::vector<std::string> messages;
  } cases[] = {
      {{"touch", "../ran"}, {}},
      {{"false"}, {"ERRO program 'false' exited with status 1"}},
      {{"sh", "-c", "exit 7"}, {"ERRO program 'sh' exited with status 7"}},
      {{"sh", "-c", "kill -KILL $$"},
       {"ERRO program 'sh' was ended by SIGKILL"}},
      {{"/nonexistent/reload"},
       {"ERRO run /nonexistent/reload: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec.front());
    Folders f;
    WriteFile(f.store, StoreOf({1}));
    std::vector<std::string> args = {"-acme", f.store.string(), "-exec"};
    args.insert(args.end(), c.exec.begin(), c.exec.end());
    Watcher watcher(f.out, args);
    ASSERT_TRUE(WaitFor([&] { return Outputs(f.out).size() == 2; }));
    // The line comes once the program has ended, or else the program leaves
    // its mark.
    EXPECT_TRUE(WaitFor([&] {
      return c.messages.empty() ? fs::exists(f.scratch.path / "ran")
                                : Messages(watcher.Log()) == c.messages;
    })) << watcher.Log();
    double took = 0;
    EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
    EXPECT_EQ(c.messages, Messages(watcher.Log()));
  }
}

TEST(WatchTest, StopDuringAnExportLeavesNoTornFileAndNoMixedPair) {
  constexpr int kEntries = 2000, kStops = 8;
  Folders f;
  std::vector<int> versions(kEntries, 0);
  WriteFile(f.store, StoreOf(versions));
  ASSERT_EQ(0,
            RunProcess(g_certlift, {"-acme", f.store.string()}, f.out).status);
  // How long one export takes here, for the moments of the stops.
  for (int& v : versions) v = 1;
  WriteFile(f.store, StoreOf(versions));
  Clock::time_point start = Clock::now();
  ASSERT_EQ(0,
            RunProcess(g_certlift, {"-acme", f.store.string()}, f.out).status);
  long run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    Clock::now() - start)
                    .count();
  std::mt19937 random(std::random_device{}());
  int during = 0;
  for (int stop = 0; stop < kStops; ++stop) {
    for (int& v : versions) v = stop + 2;
    WriteFile(f.store, StoreOf(versions));
    // The watcher exports at once as it starts.
    Watcher watcher(f.out, {"-acme", f.store.string()});
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, run_us)(random)));
    double took = 0;
    EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took)) << watcher.Log();
    EXPECT_LT(took, StopLimit());
    int old_pairs = 0, new_pairs = 0;
    for (int i = 0; i < kEntries; ++i) {
      std::string crt = ReadBytes(f.out / (MainName(i) + ".crt"));
      std::string key = ReadBytes(f.out / (MainName(i) + ".key"));
      bool old_pair = crt == Content(".crt", i, stop + 1) &&
                      key == Content(".key", i, stop + 1);
      bool new_pair = crt == Content(".crt", i, stop + 2) &&
                      key == Content(".key", i, stop + 2);
      if (!old_pair && !new_pair)
        ADD_FAILURE() << MainName(i) << ": a torn file or a mixed pair after "
                      << "stop " << stop;
      old_pairs += old_pair;
      new_pairs += new_pair;
    }
    if (old_pairs > 0 && new_pairs > 0) ++during;
    // The files left old are the ones the log says were not exported.
    std::vector<std::string> fatal = Messages(watcher.Log());
    if (old_pairs > 0 && !fatal.empty()) {
      EXPECT_EQ("ERRO interrupted by SIGTERM: " + std::to_string(old_pairs) +
                    " of " + std::to_string(kEntries) + " entries not exported",
                fatal.back());
    }
    // Bring the files to this version for the next stop.
    ASSERT_EQ(
        0, RunProcess(g_certlift, {"-acme", f.store.string()}, f.out).status);
  }
  std::cout << kStops << " stops, " << during
            << " of them in the middle of an export\n";
}

TEST(WatchTest, OptionsAreCertliftsPlusExec) {
  ScopedTempDir dir;
  ProcessResult help = RunProcess(WatchProgram(), {"-h"}, dir.path);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.out);
  EXPECT_NE(std::string::npos, help.err.find("  -exec string\n")) << help.err;
  ProcessResult wrong = RunProcess(WatchProgram(), {"-exec"}, dir.path);
  EXPECT_EQ(2, wrong.status);
  EXPECT_EQ(0u, wrong.err.find("flag needs an argument: -exec\nUsage of "))
      << wrong.err;
}

TEST(WatchTest, FollowsTheStoresLinkOnlyWhereItsOwnerMaySetIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing links to another user needs root";
  const uid_t kOther = 65534;
  Folders f;
  // A store only root may read, and one of the other user's, who also owns
  // the link that names the watched store.
  const fs::path vault = f.scratch.path / "vault";
  const fs::path theirs = f.scratch.path / "theirs";
  fs::create_directory(vault);
  ASSERT_EQ(0, chmod(vault.c_str(), 0700));
  WriteFile(vault / "acme.json", StoreOf({1}));
  fs::create_directory(theirs);
  WriteFile(theirs / "acme.json", StoreOf({2, 2}));
  ASSERT_EQ(0, chown(theirs.c_str(), kOther, kOther));
  ASSERT_EQ(0, chown((theirs / "acme.json").c_str(), kOther, kOther));
  auto plant = [&](const fs::path& target) {
    const fs::path temp = f.store_dir / "acme.json.new";
    fs::create_symlink(target, temp);
    ASSERT_EQ(0, lchown(temp.c_str(), kOther, kOther));
    fs::rename(temp, f.store);
  };
  plant(vault / "acme.json");
  Watcher watcher(f.out, {"-acme", f.store.string()});
  const std::string refused = "ERRO Unable to read file '" + f.store.string() +
                              "', error: open " + f.store.string() +
                              ": the link " + f.store.string() +
                              " belongs to another user than what it leads to";
  ASSERT_TRUE(WaitFor([&] {
    return Messages(watcher.Log()) == std::vector<std::string>{refused};
  })) << watcher.Log();
  // Planted again and again, for the same reason: told of once.
  for (int i = 0; i < 20; ++i) {
    plant(vault / "acme.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The other user's own store, through the same kind of link, is read.
  plant(theirs / "acme.json");
  ASSERT_TRUE(WaitFor([&] { return Outputs(f.out).size() == 4; }))
      << watcher.Log();
  EXPECT_EQ(Content(".key", 1, 2), ReadBytes(f.out / (MainName(1) + ".key")));
  EXPECT_EQ(std::vector<std::string>{refused}, Messages(watcher.Log()));
  // After an export that changed files, a refusal is news again.
  plant(vault / "acme.json");
  EXPECT_TRUE(WaitFor([&] {
    return Messages(watcher.Log()) ==
           std::vector<std::string>{refused, refused};
  })) << watcher.Log();
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

TEST(WatchTest, AKeyHandedToAGroupIsReplacedWholeByAMemberElseToldOfOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing a key to a group as root without capabilities "
                    "needs root";
  if (RunProcess("setpriv", {"--version"}, fs::current_path()).status != 0)
    GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const gid_t kGroup = 4711;  // no group of root's
  const std::string key = MainName(0) + ".key";
  struct Case {
    const char* groups;  // setpriv's, as systemd's SupplementaryGroups=
    bool whole;
  } cases[] = {{"--groups=4711", true}, {"--clear-groups", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Folders f;
    WriteFile(f.store, StoreOf({1}));
    // Root without any capability, as the systemd service runs.
    Watcher watcher(f.out, {"-acme", f.store.string()},
                    {"setpriv", "--no-new-privs", c.groups,
                     "--bounding-set=-all", "--inh-caps=-all"});
    ASSERT_TRUE(WaitFor([&] { return Outputs(f.out).size() == 2; }))
        << watcher.Log();
    ASSERT_EQ(0, chown((f.out / key).c_str(), 0, kGroup));
    ASSERT_EQ(0, chmod((f.out / key).c_str(), 0640));
    std::vector<ino_t> inodes;
    for (int version : {2, 3}) {
      struct stat st {};
      ASSERT_EQ(0, stat((f.out / key).c_str(), &st));
      inodes.push_back(st.st_ino);
      // Renamed into place, as ACME clients save it: one export each.
      WriteFile(f.store_dir / "new.json", StoreOf({version}));
      fs::rename(f.store_dir / "new.json", f.store);
      ASSERT_TRUE(WaitFor([&] {
        return ReadBytes(f.out / key) == Content(".key", 0, version);
      })) << watcher.Log();
    }
    // The last export has ended once it has told what it changed.
    ASSERT_TRUE(WaitFor([&] {
      auto lines = Messages(watcher.Log(), true);
      return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
               return line.starts_with("INFO exported ");
             }) == 3;
    })) << watcher.Log();
    struct stat st {};
    ASSERT_EQ(0, stat((f.out / key).c_str(), &st));
    inodes.push_back(st.st_ino);
    EXPECT_EQ(kGroup, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    double took = 0;
    EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
    std::vector<std::string> told;
    if (!c.whole)
      told = {"WARN written in place, not replaced whole: " + key +
              ": its owner or group cannot be given to a new file"};
    EXPECT_EQ(told, Messages(watcher.Log())) << watcher.Log();
    if (c.whole) {
      EXPECT_NE(inodes[0], inodes[1]);
      EXPECT_NE(inodes[1], inodes[2]);
    } else {
      EXPECT_EQ(inodes[0], inodes[2]);
    }
  }
}

TEST(WatchTest, OnceExportsRunsItsProgramForWhatChangedAndEnds) {
  Folders f;
  const std::string store = f.store.string();
  const std::string missing = (f.store_dir / "missing.json").string();
  const std::vector<std::string> say = {"-exec", "sh", "-c",
                                        "echo \"$CERTLIFT_CHANGED_COUNT\""};
  struct Case {
    const char* label;
    int version;  // of the store put in place first; 0: none
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;  // with [INFO]
  } cases[] = {
      {"first",
       1,
       {},
       0,
       {"INFO exported 2 changed files: host0.example.org.crt, "
        "host0.example.org.key",
        "INFO exec: 2"}},
      {"nothing changed", 1, {}, 0, {}},
      {"program failed",
       2,
       {"-exec", "false"},
       1,
       {"INFO exported 2 changed files: host0.example.org.crt, "
        "host0.example.org.key",
        "ERRO program 'false' exited with status 1"}},
      {"no store",
       0,
       {"-acme", missing},
       1,
       {"FTAL Unable to read file '" + missing + "', error: open " + missing +
        ": No such file or directory"}},
  };
  for (const Case& c : cases) {
    if (c.version > 0) WriteFile(f.store, StoreOf({c.version}));
    std::vector<std::string> args = {"-once", "-acme", store};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty()) args.insert(args.end(), say.begin(), say.end());
    ProcessResult run = RunProcess(WatchProgram(), args, f.out);
    EXPECT_EQ(c.status, run.status) << c.label << run.out << run.err;
    EXPECT_EQ(c.messages, Messages(run.out, true)) << c.label;
    EXPECT_EQ("", run.err) << c.label;
  }
}

// Another user who may write the store's folder swaps the link there
// between that user's store and one only root may read, as fast as the
// system lets them: the watcher exports that user's entries, refuses the
// link, and never reads root's store through it.
TEST(WatchTest, ALinkSwappedWhileItIsCheckedNeverLeadsToAnotherStore) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing links to another user needs root";
  const uid_t kOther = 65534;
  Folders f;
  ASSERT_EQ(0, chmod(f.scratch.path.c_str(), 0755));
  ASSERT_EQ(0, chmod(f.store_dir.c_str(), 01777));
  const fs::path vault = f.scratch.path / "vault";
  const fs::path theirs = f.scratch.path / "theirs";
  fs::create_directory(vault);
  ASSERT_EQ(0, chmod(vault.c_str(), 0700));
  WriteFile(vault / "acme.json", StoreOf({1}));
  fs::create_directory(theirs);
  WriteFile(theirs / "acme.json", StoreOf({2, 2}));
  ASSERT_EQ(0, chown(theirs.c_str(), kOther, kOther));
  ASSERT_EQ(0, chown((theirs / "acme.json").c_str(), kOther, kOther));
  LinkSwapper swapper(f.store.string(), (theirs / "acme.json").string(),
                      (vault / "acme.json").string(), kOther);
  ASSERT_GT(swapper.pid, 0);
  Watcher watcher(f.out, {"-acme", f.store.string()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  const std::string log = watcher.Log();
  size_t refusals = 0, exports = 0;
  for (const std::string& m : Messages(log, true)) {
    refusals += m.find("belongs to another user") != std::string::npos;
    exports += m.starts_with("INFO exported ");
  }
  const Files files = Outputs(f.out);
  std::printf("in 3 s: %zu refusal lines, %zu exports that changed files\n",
              refusals, exports);
  // That user's store was exported once; an export of root's store would
  // have changed entry 0's files again.
  EXPECT_EQ(1u, exports) << log;
  // Told of once, or twice where that first export came between.
  EXPECT_LE(refusals, 2u) << log;
  // Entry 0 is in both stores: its files must hold that user's content.
  EXPECT_EQ(Content(".key", 0, 2), ReadBytes(f.out / (MainName(0) + ".key")))
      << log;
  EXPECT_EQ(Content(".key", 1, 2), ReadBytes(f.out / (MainName(1) + ".key")))
      << log;
  EXPECT_EQ(4u, files.size());
}

}  // namespace
}  // namespace certlift
