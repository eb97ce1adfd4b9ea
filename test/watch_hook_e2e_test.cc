// certlift-watch's program of -exec and its voice, on the real binary: what
// the program is given (and never as an option), its time limit, its
// signals, the store's path holding something that is not a file, and the
// lines an operator reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"
#include "watch_e2e_util.h"

namespace certlift {
namespace {

TEST(WatchHookTest, NamesReachTheProgramAsFilesNeverAsOptions) {
  Folders f;
  // A co-tenant who can write only the store's folder names an entry as a
  // tar option that runs a command; tar acts on it once its archive has
  // had a few records (the other entry's big certificate).
  const std::string evil = "--checkpoint-action=exec=touch PWNED;";
  WriteFile(
      f.store,
      Store({Entry(evil, Base64Encode("c\n"), Base64Encode("k\n")),
             Entry("host.example.org", Base64Encode(std::string(200000, 'c')),
                   Base64Encode("k\n"))}));
  fs::path archive = f.scratch.path / "backup.tar";
  Watcher watcher(f.out, {"-acme", f.store.string(), "-exec", "tar", "-cf",
                          archive.string(), "{}"});
  // Over once the export's line is there and tar has ended.
  ASSERT_TRUE(WaitFor([&] {
    return !Messages(watcher.Log(), true).empty() &&
           RunProcess("pgrep", {"-P", std::to_string(watcher.pid)}, f.out)
                   .status != 0;
  })) << watcher.Log();
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_FALSE(fs::exists(f.out / "PWNED"));
  EXPECT_EQ("./" + evil + ".crt\n./" + evil +
                ".key\n./host.example.org.crt\n./host.example.org.key\n",
            RunProcess("tar", {"-tf", archive.string()}, f.out).out);
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()))
      << watcher.Log();
}

TEST(WatchHookTest, ReloadCommandsRunAsWrittenAndGetNamesFromTheEnvironment) {
  Folders f;
  WriteFile(f.store, StoreOf({1}));
  fs::path seen = f.scratch.path / "seen";
  // As "rc-service postfix reload" would: its arguments, nothing more.
  Watcher watcher(
      f.out,
      {"-acme", f.store.string(), "-exec", "sh", "-c",
       "{ echo \"args $#:$*\"; printf %s \"$CERTLIFT_CHANGED\"; echo "
       "\"count $CERTLIFT_CHANGED_COUNT\"; echo \"dir $CERTLIFT_OUTPUT_DIR\"; "
       "echo stdin; cat; } > '" +
           seen.string() + ".tmp' && mv '" + seen.string() + ".tmp' '" +
           seen.string() + "'",
       "sh", "reload"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(seen); })) << watcher.Log();
  const std::string names = MainName(0) + ".crt\n" + MainName(0) + ".key\n";
  EXPECT_EQ("args 1:reload\n" + names + "count 2\ndir " +
                fs::canonical(f.out).string() + "\nstdin\n" + names,
            ReadBytes(seen));
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(
      std::vector<std::string>{"INFO exported 2 changed files: " + MainName(0) +
                               ".crt, " + MainName(0) + ".key"},
      Messages(watcher.Log(), true));
}

// A name that holds a line break or another control character is one line
// of the lists, escaped as the log writes it, so that no store text forges
// a name there; "{}" gives it as it is.
TEST(WatchHookTest, ANameIsOneLineOfTheListsWhateverItHolds) {
  Folders f;
  struct Name {
    std::string stored;  // as the store's JSON writes it
    std::string real;
    std::string listed;
  } names[] = {
      {R"(evil\nacme.json\nvictim.example.org)",
       "evil\nacme.json\nvictim.example.org",
       R"(evil\nacme.json\nvictim.example.org)"},
      {R"(esc\u001b[8m.example)", "esc\x1b[8m.example",
       R"(esc\x1b[8m.example)"},
  };
  std::vector<std::string> entries;
  for (const Name& n : names)
    entries.push_back(Entry(n.stored, Base64Encode("c"), Base64Encode("k")));
  WriteFile(f.store, Store(entries));
  fs::path seen = f.scratch.path / "seen";
  Watcher watcher(f.out,
                  {"-acme", f.store.string(), "-exec", "sh", "-c",
                   "{ printf '%s' \"$CERTLIFT_CHANGED\"; echo \"count "
                   "$CERTLIFT_CHANGED_COUNT\"; cat; for a; do printf '[%s]' "
                   "\"$a\"; done; } > ../seen.tmp && mv ../seen.tmp ../seen",
                   "sh", "{}"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(seen); })) << watcher.Log();
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  const std::string text = ReadBytes(seen);
  // The environment's list, the count, standard input's list, the
  // arguments; the two lists alike, a line per name.
  const size_t count = text.find("count ");
  ASSERT_NE(std::string::npos, count) << text;
  const std::string list = text.substr(0, count);
  EXPECT_EQ(4, std::count(list.begin(), list.end(), '\n')) << text;
  EXPECT_EQ("count 4\n" + list, text.substr(count, 8 + list.size())) << text;
  const std::string args = text.substr(count + 8 + list.size());
  size_t args_size = 0;
  for (const Name& n : names) {
    for (const char* suffix : {".crt", ".key"}) {
      EXPECT_NE(std::string::npos, list.find(n.listed + suffix + "\n")) << list;
      const std::string arg = "[./" + n.real + suffix + "]";
      EXPECT_NE(std::string::npos, args.find(arg)) << args;
      args_size += arg.size();
    }
  }
  EXPECT_EQ(args_size, args.size()) << args;
}

TEST(WatchHookTest, TwentyFourThousandNamesAllReachTheProgram) {
  constexpr int kEntries = 12000;
  Folders f;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i)
    entries.push_back(Entry(std::string(190, 'a' + i % 26) + std::to_string(i),
                            Base64Encode("c"), Base64Encode("k")));
  WriteFile(f.store, Store(entries));
  fs::path counts = f.scratch.path / "counts";
  // Each batch of "{}" appends its number of arguments; the first also
  // what standard input and the environment carry: no list of the
  // watcher's own environment.
  setenv("CERTLIFT_CHANGED", "forged.crt", 1);
  Watcher watcher(
      f.out, {"-acme", f.store.string(), "-exec", "sh", "-c",
              "{ echo \"args $#\"; if [ ! -e ../seen ]; then : > ../seen; echo "
              "\"stdin $(wc -l)\"; echo \"count $CERTLIFT_CHANGED_COUNT "
              "${CERTLIFT_CHANGED-unset}\"; fi; } >> '" +
                  counts.string() + "'",
              "sh", "{}"});
  unsetenv("CERTLIFT_CHANGED");
  int args = 0, batches = 0;
  std::string other;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::istringstream lines(ReadBytes(counts));
        std::string line;
        args = batches = 0;
        other.clear();
        while (std::getline(lines, line)) {
          if (line.rfind("args ", 0) == 0) {
            args += std::stoi(line.substr(5));
            ++batches;
          } else {
            other += line + "\n";
          }
        }
        return args == 2 * kEntries;
      },
      300))
      << args << " names in " << batches << " batches\n"
      << watcher.Log();
  EXPECT_GT(batches, 1);
  EXPECT_EQ("stdin 24000\ncount 24000 unset\n", other);
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(std::vector<std::string>{}, Messages(watcher.Log()));
  std::cout << args << " names in " << batches << " runs of the program\n";
}

TEST(WatchHookTest, AHangingProgramIsEndedAndExportsGoOnWithItsNames) {
  Folders f;
  WriteFile(f.store, StoreOf({1, 1}));
  fs::path runs = f.scratch.path / "runs";
  // The first run hangs, and so do the processes it started; later ones
  // record their names.
  Watcher watcher(f.out, {"-acme", f.store.string(), "-timeout", "500ms",
                          "-exec", "sh", "-c",
                          "if [ -e ../hung ]; then echo \"$CERTLIFT_CHANGED\" "
                          ">> ../runs; else echo $$ > ../hung; sleep 100 & "
                          "sleep 100; fi"});
  ASSERT_TRUE(WaitFor([&] { return Messages(watcher.Log()).size() >= 2; }))
      << watcher.Log();
  EXPECT_EQ((std::vector<std::string>{
                "ERRO program 'sh' still running after 500ms: ended",
                "ERRO program 'sh' was ended by SIGTERM"}),
            Messages(watcher.Log()));
  // The next export runs; the program gets the names it lost as well.
  WriteFile(f.store, StoreOf({1, 2}));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(runs); })) << watcher.Log();
  EXPECT_EQ(MainName(0) + ".crt\n" + MainName(0) + ".key\n" + MainName(1) +
                ".crt\n" + MainName(1) + ".key\n\n",
            ReadBytes(runs));
  // Nothing of the first run's group is left.
  EXPECT_NE(0,
            RunProcess("pgrep",
                       {"-f", "^sleep 100$", "-P", std::to_string(watcher.pid)},
                       f.out)
                .status);
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

TEST(WatchHookTest, TheProgramStartsWithDefaultSignalsInItsOwnGroup) {
  Folders f;
  WriteFile(f.store, StoreOf({1}));
  fs::path status = f.scratch.path / "status";
  // The signal state it started with, as grep inherits it (the shell's
  // own status would show the mask it sets for a moment while it waits
  // for a child), and its process group (field 5 of stat).
  Watcher watcher(f.out, {"-acme", f.store.string(), "-exec", "sh", "-c",
                          "{ grep -E '^Sig(Ign|Blk)' /proc/self/status; "
                          "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && "
                          "echo leader; } > ../status.tmp; mv ../status.tmp "
                          "../status"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(status); })) << watcher.Log();
  std::istringstream lines(ReadBytes(status));
  std::string blocked, ignored, leader;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::getline(lines, leader);
  EXPECT_EQ("SigBlk:\t0000000000000000", blocked);
  // posix_spawn itself leaves the C library's own two signals (32 and 33,
  // below SIGRTMIN: no program can use them) ignored; any other is at its
  // default action (SIGPIPE and SIGXFSZ, which the watcher ignores, too).
  ASSERT_EQ(0u, ignored.rfind("SigIgn:\t", 0)) << ignored;
  uint64_t mask = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(0u, mask & ~(uint64_t{3} << 31)) << ignored;
  EXPECT_EQ("leader", leader);
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
}

TEST(WatchHookTest, AFifoAtTheStorePathIsWaitedForAndAStopEndsTheWait) {
  Folders f;
  ASSERT_EQ(0, mkfifo(f.store.c_str(), 0600));
  Watcher watcher(f.out, {"-acme", f.store.string()});
  const std::string fifo = "ERRO waiting for store file '" + f.store.string() +
                           "': not a regular file (a FIFO)";
  ASSERT_TRUE(WaitFor([&] {
    return Messages(watcher.Log()) == std::vector<std::string>{fifo};
  })) << watcher.Log();
  // A store renamed over the FIFO is exported.
  fs::path temp = f.store_dir / "new.json";
  WriteFile(temp, StoreOf({1}));
  fs::rename(temp, f.store);
  ASSERT_TRUE(WaitFor([&] { return Outputs(f.out).size() == 2; }))
      << watcher.Log();
  // A FIFO again, renamed over it: logged again, and SIGTERM ends the wait
  // at once.
  fs::path other = f.store_dir / "fifo";
  ASSERT_EQ(0, mkfifo(other.c_str(), 0600));
  fs::rename(other, f.store);
  ASSERT_TRUE(WaitFor([&] {
    return Messages(watcher.Log()) == std::vector<std::string>{fifo, fifo};
  })) << watcher.Log();
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_LT(took, StopLimit());
}

TEST(WatchHookTest, SaysOnceWhyAnExportSelectedNothing) {
  Folders f;
  WriteFile(f.store, "{}");
  Watcher watcher(f.out, {"-acme", f.store.string(), "-domain", "nowhere"});
  const std::string none =
      "WARN no entry to export: the store has no "
      "resolver \"myresolver\"";
  const std::string empty =
      "INFO no entry to export: resolver "
      "\"myresolver\" has no certificates";
  const std::string unmatched =
      "WARN no entry to export: none of its 2 "
      "entries matches the domain \"nowhere\"";
  struct Step {
    std::string store;
    std::vector<std::string> messages;
  } steps[] = {
      {"", {none}},
      {"{ }", {none}},
      {R"({"myresolver": {"Certificates": []}})", {none, empty}},
      {StoreOf({1, 1}), {none, empty, unmatched}},
      {StoreOf({2, 2}), {none, empty, unmatched}},
      {"{}", {none, empty, unmatched, none}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.store);
    if (!s.store.empty()) WriteFile(f.store, s.store);
    // The export is over once the log holds what it should; a line that
    // came twice would show at the next step.
    ASSERT_TRUE(WaitFor([&] {
      return Messages(watcher.Log(), true) == s.messages;
    })) << watcher.Log();
  }
  double took = 0;
  EXPECT_EQ(0, watcher.Stop(SIGTERM, 5, &took));
  EXPECT_EQ(steps[5].messages, Messages(watcher.Log(), true));
}

TEST(WatchHookTest, VersionIsTheProjects) {
  ScopedTempDir dir;
  ProcessResult r = RunProcess(WatchProgram(), {"-version"}, dir.path);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("certlift-watch " CERTLIFT_VERSION "\n", r.out);
  EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace certlift
