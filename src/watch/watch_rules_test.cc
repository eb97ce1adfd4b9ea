/*
 * Exercises the watch's state machine event by event, with no files, processes or real waiting. A
 * Driver holds one WatchRules and a hand-moved time, and each Feed passes one event to Advance and
 * hands back the action chosen. Since the rules keep their state between calls, the order of the
 * events is what each test is about: an action such as Look is answered by feeding what the look
 * found. Deadlines are checked by moving the time to just before them and then onto them.
 */
#include "watch/watch_rules.h"

#include <gtest/gtest.h>

namespace certlift {
namespace {

using namespace std::chrono_literals;
using Kind = WatchEventKind;
using Act = WatchActionKind;
using Names = std::vector<std::string>;

/// Drives the rules with a clock of its own, which only the test moves.
struct Driver {
  explicit Driver(bool program = true, std::chrono::milliseconds limit = 60s) {
    rules.has_program = program;
    rules.timeout = limit;
  }
  // The defaults describe a success that changed nothing, so a bare ExportDone is an export
  // without changed files and a bare ProgramEnded is an exit with status 0.
  WatchAction Feed(Kind kind, Names names = {}, bool ok = true) {
    WatchEvent event;
    event.kind = kind;
    event.names = std::move(names);
    event.ok = ok;
    return Advance(&rules, event, now);
  }
  Act Next(Kind kind, Names names = {}, bool ok = true) {
    return Feed(kind, std::move(names), ok).kind;
  }
  /// The first export, of a store that is there, which changed nothing.
  void Start() {
    // The first Tick is enough to get a Look because new rules have an export due. A failed ASSERT
    // here returns from Start alone; the test that called it goes on.
    ASSERT_EQ(Act::Look, Next(Kind::Tick));
    ASSERT_EQ(Act::Export, Next(Kind::StorePresent));
    ASSERT_EQ(Act::Wait, Next(Kind::ExportDone));
  }
  /// An export after news that changed `names`; returns the action after it.
  WatchAction ExportChanging(Names names) {
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function returning
    // void. The rules must be Waiting with no program running, or the arrival gives no Look.
    EXPECT_EQ(Act::Look, Next(Kind::StoreArrived));
    EXPECT_EQ(Act::Export, Next(Kind::StorePresent));
    return Feed(Kind::ExportDone, std::move(names));
  }
  // Open to the tests, which set flags such as `once` before the first event and read the phase
  // and the carried names afterwards.
  WatchRules rules;
  WatchTime now{};
};

TEST(WatchRulesTest, ExportsAtStartThenWaitsWithoutDeadline) {
  Driver d;
  d.Start();
  WatchAction idle = d.Feed(Kind::Tick);
  EXPECT_EQ(Act::Wait, idle.kind);
  // An `until` of max() means no deadline: an idle watch is woken by events alone.
  EXPECT_EQ(WatchTime::max(), idle.until);
  EXPECT_EQ(WatchPhase::Waiting, d.rules.phase);
}

TEST(WatchRulesTest, AStoreRenamedIntoPlaceIsExportedAtOnce) {
  Driver d;
  d.Start();
  EXPECT_EQ(Act::Look, d.Next(Kind::StoreArrived));
  EXPECT_EQ(Act::Export, d.Next(Kind::StorePresent));
}

TEST(WatchRulesTest, OtherChangesWaitForTheStandStill) {
  Driver d;
  d.Start();
  EXPECT_EQ(Act::Look, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
  EXPECT_EQ(WatchPhase::Settling, d.rules.phase);
  EXPECT_EQ(Act::Export, d.Next(Kind::StoodStill));
  EXPECT_EQ(WatchPhase::Exporting, d.rules.phase);
  // An arrival after a change in place: the change still asks for it.
  d.Feed(Kind::ExportDone);
  d.Feed(Kind::StoreChanged);
  // The change already moved the rules to Looking and set `settle`. The arrival neither clears
  // that flag nor makes another export due, so the look that follows still leads to Settle.
  d.Feed(Kind::StoreArrived);
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
}

TEST(WatchRulesTest, NewsTakenAtTheLookAsksForTheStandStillButNoMoreExport) {
  Driver d;
  d.Start();
  ASSERT_EQ(Act::Look, d.Next(Kind::StoreArrived));
  // In the Looking phase a change sets `settle` but leaves `export_due` false, because the export
  // to come will read that change too. Were it set, the last Tick of this test would give a second
  // Look.
  EXPECT_EQ(Act::Wait, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
  EXPECT_EQ(Act::Export, d.Next(Kind::StoodStill));
  EXPECT_EQ(Act::Wait, d.Next(Kind::ExportDone));
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
}

TEST(WatchRulesTest, ChangesDuringAnExportGiveExactlyOneMore) {
  Driver d;
  d.Start();
  ASSERT_EQ(Act::Look, d.Next(Kind::StoreArrived));
  ASSERT_EQ(Act::Export, d.Next(Kind::StorePresent));
  // The news the loop reads after the run: three changes.
  d.Feed(Kind::ExportDone);
  // The first change comes in the Waiting phase and uses up the due export by starting the look.
  // The two after it find the rules Looking, so three pieces of news end in one export.
  EXPECT_EQ(Act::Look, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Wait, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Wait, d.Next(Kind::StoreArrived));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
  EXPECT_EQ(Act::Export, d.Next(Kind::StoodStill));
  EXPECT_EQ(Act::Wait, d.Next(Kind::ExportDone));
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
}

TEST(WatchRulesTest, AnAbsentStoreIsLoggedOnceUntilItWasThereAgain) {
  Driver d;
  ASSERT_EQ(Act::Look, d.Next(Kind::Tick));
  // StoreAbsent decides the action by itself, and `log_absent` is true only when the previous look
  // had not found the store absent. The due flag was cleared when the look began, so nothing looks
  // again until there is news.
  WatchAction first = d.Feed(Kind::StoreAbsent);
  EXPECT_EQ(Act::Wait, first.kind);
  EXPECT_TRUE(first.log_absent);
  EXPECT_EQ(WatchPhase::Waiting, d.rules.phase);
  ASSERT_EQ(Act::Look, d.Next(Kind::StoreChanged));
  EXPECT_FALSE(d.Feed(Kind::StoreAbsent).log_absent);
  // Back: it exports after the stand-still; gone again: logged again.
  ASSERT_EQ(Act::Look, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
  EXPECT_EQ(Act::Export, d.Next(Kind::StoodStill));
  d.Feed(Kind::ExportDone);
  ASSERT_EQ(Act::Look, d.Next(Kind::StoreChanged));
  EXPECT_TRUE(d.Feed(Kind::StoreAbsent).log_absent);
}

TEST(WatchRulesTest, HangupExportsAtOnceWithoutTheStandStill) {
  Driver d(false);
  d.Start();
  EXPECT_EQ(Act::Look, d.Next(Kind::Hangup));
  EXPECT_EQ(Act::Export, d.Next(Kind::StorePresent));
  // News of a change in place, then SIGHUP before the look: at once.
  Driver e(false);
  e.Start();
  // The flags are set by hand because feeding StoreChanged to idle rules would start the look at
  // once, leaving no moment between the news and the SIGHUP. Hangup then clears `settle`, which is
  // why the store is exported without a Settle.
  e.rules.export_due = true;
  e.rules.settle = true;
  EXPECT_EQ(Act::Look, e.Next(Kind::Hangup));
  EXPECT_EQ(Act::Export, e.Next(Kind::StorePresent));
}

TEST(WatchRulesTest, StopsAtOnceWhenNoProgramRuns) {
  struct Case {
    const char* what;
    std::vector<Kind> before;  ///< the events before the stop
    Kind after;                ///< what the blocked step reports then
  } cases[] = {
      {"idle", {Kind::Tick, Kind::StorePresent, Kind::ExportDone}, Kind::Tick},
      {"settling",
       {Kind::Tick, Kind::StoreChanged, Kind::StorePresent},
       Kind::StoodStill},
      {"exporting", {Kind::Tick, Kind::StorePresent}, Kind::ExportDone},
      {"looking", {Kind::Tick}, Kind::StorePresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver d;
    for (Kind k : c.before) d.Feed(k);
    // Stop already returns Exit here, as no program runs. The result is passed over because a loop
    // in the middle of a step still has that step's outcome to report, and this outcome must not
    // revive the work.
    d.Feed(Kind::Stop);
    // A stop while the store settled or was exported starts nothing after
    // it: no export, no program.
    WatchAction end = d.Feed(c.after, {"a.crt"});
    EXPECT_EQ(Act::Exit, end.kind);
    EXPECT_FALSE(end.left_running);
    EXPECT_EQ(WatchPhase::Stopping, d.rules.phase);
  }
}

TEST(WatchRulesTest, AStopWaitsForTheProgramThenLeavesItRunning) {
  for (bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "it ends in time" : "it goes on");
    Driver d;
    d.Start();
    ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt"}).kind);
    d.Feed(Kind::ProgramStarted);
    d.now += 5s;
    WatchAction wait = d.Feed(Kind::Stop);
    EXPECT_EQ(Act::Wait, wait.kind);
    EXPECT_EQ(d.now + kStopChildWait, wait.until);
    // The stop came at 5 s, so its deadline is 5.5 s and this is 5.499 s. News and SIGHUP neither
    // move the deadline nor start a look, as the stopping branch of Advance returns before the one
    // that begins exports.
    d.now += kStopChildWait - 1ms;
    EXPECT_EQ(Act::Wait, d.Next(Kind::StoreChanged));
    EXPECT_EQ(Act::Wait, d.Next(Kind::Hangup));
    if (ends) {
      WatchAction end = d.Feed(Kind::ProgramEnded);
      EXPECT_EQ(Act::Exit, end.kind);
      EXPECT_FALSE(end.left_running);
    } else {
      // Exactly at the deadline counts as past it: at 5.5 s the watch exits and reports the
      // program as left running.
      d.now += 1ms;
      WatchAction end = d.Feed(Kind::Tick);
      EXPECT_EQ(Act::Exit, end.kind);
      EXPECT_TRUE(end.left_running);
    }
  }
}

TEST(WatchRulesTest, TheProgramRunsAfterAnExportThatChangedFilesOnly) {
  Driver d;
  d.Start();
  WatchAction run = d.ExportChanging({"b.crt", "a.key"});
  EXPECT_EQ(Act::StartProgram, run.kind);
  // The names come back sorted, and would come back without duplicates, because they pass through
  // a std::set on their way to the program.
  EXPECT_EQ((Names{"a.key", "b.crt"}), run.names);
  EXPECT_EQ(WatchPhase::RunningProgram, d.rules.phase);
  d.Feed(Kind::ProgramStarted);
  EXPECT_EQ(Act::Wait, d.Next(Kind::ProgramEnded));
  EXPECT_EQ(Act::Wait, d.ExportChanging({}).kind);
  // Without a program, names change nothing.
  Driver none(false);
  none.Start();
  EXPECT_EQ(Act::Wait, none.ExportChanging({"a.crt"}).kind);
  // Names are dropped before they reach `carried` when there is no program; otherwise the set
  // would grow with names nothing ever takes out.
  EXPECT_TRUE(none.rules.carried.empty());
}

TEST(WatchRulesTest, ExportsWaitUntilTheProgramHasEnded) {
  Driver d;
  d.Start();
  ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt"}).kind);
  d.Feed(Kind::ProgramStarted);
  // The news is remembered in `export_due` and `settle` while the program runs, but Advance
  // returns its Wait before it gets to them. The program's end lets the held look through, and the
  // change among the news still asks for the stand-still.
  EXPECT_EQ(Act::Wait, d.Next(Kind::StoreArrived));
  EXPECT_EQ(Act::Wait, d.Next(Kind::StoreChanged));
  EXPECT_EQ(Act::Look, d.Next(Kind::ProgramEnded));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
}

TEST(WatchRulesTest, AProgramPastItsTimeIsEndedAndItsNamesCarried) {
  Driver d(true, 90s);
  d.Start();
  ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt"}).kind);
  d.Feed(Kind::ProgramStarted);
  const WatchTime started = d.now;
  d.now += 10s;
  WatchAction wait = d.Feed(Kind::StoreChanged);
  EXPECT_EQ(Act::Wait, wait.kind);
  // The limit counts from ProgramStarted, not from the latest event: started at 0 s and asked at
  // 10 s, the wait still ends at 90 s.
  EXPECT_EQ(started + 90s, wait.until);
  d.now = started + 90s - 1ms;
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
  d.now = started + 90s;
  EXPECT_EQ(Act::TermProgram, d.Next(Kind::Tick));
  // Sending SIGTERM resets the program's deadline to max(), so this second Tick at 90 s does not
  // ask for it again. The wait now runs to the kill deadline, 92 s.
  wait = d.Feed(Kind::Tick);
  EXPECT_EQ(Act::Wait, wait.kind);
  EXPECT_EQ(d.now + kEndGrace, wait.until);
  d.now += kEndGrace;
  EXPECT_EQ(Act::KillProgram, d.Next(Kind::Tick));
  // The kill deadline is reset as well once used, so SIGKILL is asked for once. The rules still
  // count the program as running until ProgramEnded arrives.
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
  // Once it is gone, the export that waited runs; its program gets the
  // names of the one that was ended as well.
  EXPECT_EQ(Act::Look, d.Next(Kind::ProgramEnded, {}, false));
  EXPECT_EQ(Act::Settle, d.Next(Kind::StorePresent));
  EXPECT_EQ(Act::Export, d.Next(Kind::StoodStill));
  WatchAction run = d.Feed(Kind::ExportDone, {"b.crt"});
  EXPECT_EQ(Act::StartProgram, run.kind);
  EXPECT_EQ((Names{"a.crt", "b.crt"}), run.names);
  // Ended by SIGTERM, it may still exit with 0: its names are carried all
  // the same.
  d.Feed(Kind::ProgramStarted);
  // Restarted at 92 s, the program reaches its new limit at 182 s.
  d.now += 90s;
  ASSERT_EQ(Act::TermProgram, d.Next(Kind::Tick));
  d.Feed(Kind::ProgramEnded, {}, true);
  EXPECT_EQ((std::set<std::string>{"a.crt", "b.crt"}), d.rules.carried);
}

TEST(WatchRulesTest, EachBatchGetsTheWholeTime) {
  Driver d(true, 10s);
  d.Start();
  ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt"}).kind);
  d.Feed(Kind::ProgramStarted);
  d.now += 9s;
  // A second ProgramStarted without a ProgramEnded between them is how the next batch shows
  // itself. It sets the deadline anew, from 10 s to 19 s, so 18 s is still within the limit and 19
  // s is not.
  d.Feed(Kind::ProgramStarted);
  d.now += 9s;
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
  d.now += 1s;
  EXPECT_EQ(Act::TermProgram, d.Next(Kind::Tick));
}

TEST(WatchRulesTest, TheLongestTimeEndsNoProgramBeforeItIsOver) {
  // The longest time the option takes, the program started late in the
  // clock's life: its end lies past what the clock counts.
  const auto longest = std::chrono::milliseconds(9223372036854);
  Driver d(true, longest);
  // Where the clock counts nanoseconds in 64 bits, it ends after about 292 years. A start at year
  // 100 plus a limit of nearly 292 years would overflow and could give a deadline in the past, so
  // the rules compare the limit with the time left and use max() instead.
  d.now = WatchTime{} + 24h * 365 * 100;
  d.Start();
  ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt"}).kind);
  d.Feed(Kind::ProgramStarted);
  d.now += 1s;
  EXPECT_EQ(Act::Wait, d.Next(Kind::Tick));
  d.now += 24h * 365;
  WatchAction waiting = d.Feed(Kind::Tick);
  EXPECT_EQ(Act::Wait, waiting.kind);
  EXPECT_GT(waiting.until, d.now);
}

TEST(WatchRulesTest, NamesOfAFailedProgramWaitForAChangeOrHangup) {
  for (Kind failure : {Kind::ProgramEnded, Kind::ProgramFailed}) {
    Driver d;
    d.Start();
    ASSERT_EQ(Act::StartProgram, d.ExportChanging({"a.crt", "a.key"}).kind);
    // ProgramStarted is not needed first: the rules count the program as running from the moment
    // they return StartProgram. ProgramFailed ignores `ok`, while ProgramEnded needs the false to
    // count as a failure.
    d.Feed(failure, {}, false);
    EXPECT_EQ(WatchPhase::Waiting, d.rules.phase);
    // An export that changes nothing does not run it again.
    EXPECT_EQ(Act::Wait, d.ExportChanging({}).kind);
    // SIGHUP does, with the names carried.
    ASSERT_EQ(Act::Look, d.Next(Kind::Hangup));
    ASSERT_EQ(Act::Export, d.Next(Kind::StorePresent));
    WatchAction retry = d.Feed(Kind::ExportDone);
    EXPECT_EQ(Act::StartProgram, retry.kind);
    EXPECT_EQ((Names{"a.crt", "a.key"}), retry.names);
    // Succeeded: nothing is carried any more, SIGHUP alone runs nothing.
    d.Feed(Kind::ProgramEnded);
    ASSERT_EQ(Act::Look, d.Next(Kind::Hangup));
    ASSERT_EQ(Act::Export, d.Next(Kind::StorePresent));
    // SIGHUP does set `retry`, but with nothing carried there is no name to give the program, so
    // it is not started.
    EXPECT_EQ(Act::Wait, d.Next(Kind::ExportDone));
  }
}

TEST(WatchRulesTest, OnceExportsWithoutLookingThenEndsAfterItsProgram) {
  // What comes after the single export, and the exit it ends with.
  struct Case {
    const char* label;
    bool program;
    // Must be listed in sorted order, as it is compared with the names the rules hand out from a
    // set.
    Names changed;
    bool store_ok;
    Kind program_end;  // Tick: the program is not expected to start
    bool program_ok;
    bool failed;
  } cases[] = {
      {"nothing changed", true, {}, true, Kind::Tick, true, false},
      {"no program", false, {"a.crt"}, true, Kind::Tick, true, false},
      {"unusable store", true, {}, false, Kind::Tick, true, true},
      {"program ran",
       true,
       {"a.crt", "a.key"},
       true,
       Kind::ProgramEnded,
       true,
       false},
      {"program failed",
       true,
       {"a.crt"},
       true,
       Kind::ProgramEnded,
       false,
       true},
      {"program did not start",
       true,
       {"a.crt"},
       true,
       Kind::ProgramFailed,
       false,
       true},
  };
  for (const Case& c : cases) {
    Driver d(c.program);
    d.rules.once = true;
    // With `once` the first Tick goes straight to Export, with no Look or Settle between.
    ASSERT_EQ(Act::Export, d.Next(Kind::Tick)) << c.label;
    WatchAction after = d.Feed(Kind::ExportDone, c.changed, c.store_ok);
    if (c.program_end != Kind::Tick) {
      ASSERT_EQ(Act::StartProgram, after.kind) << c.label;
      EXPECT_EQ(c.changed, after.names) << c.label;
      // News of the store while it runs exports nothing more.
      EXPECT_EQ(Act::Wait, d.Next(Kind::ProgramStarted)) << c.label;
      // The news does make an export due, but `done` is checked before it when the program ends,
      // so the watch exits instead of looking.
      EXPECT_EQ(Act::Wait, d.Next(Kind::StoreArrived)) << c.label;
      after = d.Feed(c.program_end, {}, c.program_ok);
    }
    EXPECT_EQ(Act::Exit, after.kind) << c.label;
    EXPECT_EQ(c.failed, after.failed) << c.label;
    EXPECT_FALSE(after.left_running) << c.label;
  }
}

TEST(WatchRulesTest, OnceEndsAProgramPastItsLimitAndFails) {
  Driver d(true, 5s);
  d.rules.once = true;
  ASSERT_EQ(Act::Export, d.Next(Kind::Tick));
  ASSERT_EQ(Act::StartProgram, d.Next(Kind::ExportDone, {"a.crt"}));
  d.Feed(Kind::ProgramStarted);
  d.now += 5s;
  EXPECT_EQ(Act::TermProgram, d.Next(Kind::Tick));
  // The event says status 0, yet the exit is a failure: a program that was sent SIGTERM at its
  // limit counts as failed however it ends.
  WatchAction end = d.Feed(Kind::ProgramEnded);
  EXPECT_EQ(Act::Exit, end.kind);
  EXPECT_TRUE(end.failed);
}

TEST(WatchRulesTest, PhaseNames) {
  EXPECT_STREQ("waiting", PhaseName(WatchPhase::Waiting));
  EXPECT_STREQ("running program", PhaseName(WatchPhase::RunningProgram));
  EXPECT_STREQ("stopping", PhaseName(WatchPhase::Stopping));
}

}  // namespace
}  // namespace certlift
