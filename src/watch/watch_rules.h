// certlift-watch's rules, apart from the system: when to look at the store,
// wait for it to stand still, export, run the program of -exec, end it, and
// stop. The loop feeds it what happened and does what it returns; the time
// is given with each event, so that tests drive it with a clock of their
// own.
#ifndef CERTLIFT_WATCH_RULES_H_
#define CERTLIFT_WATCH_RULES_H_

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace certlift {

using WatchClock = std::chrono::steady_clock;
using WatchTime = WatchClock::time_point;

/// How long a stop waits for the program that -exec started before the
/// watcher ends and leaves it running.
constexpr std::chrono::milliseconds kStopChildWait{500};
/// How long a program ended at its time limit has between SIGTERM and
/// SIGKILL.
constexpr std::chrono::milliseconds kEndGrace{2000};

/// Where the watch is.
enum class WatchPhase {
  Waiting,         ///< for news of the store, a signal or the program's end
  Looking,         ///< at whether the store is there
  Settling,        ///< waiting until the store stands still
  Exporting,       ///< a run is in progress
  RunningProgram,  ///< the program of -exec runs; exports wait for its end
  Stopping,        ///< a stop came; the program gets kStopChildWait
};

/// What happened, as the loop tells it.
enum class WatchEventKind {
  Tick,            ///< nothing new: a deadline may have passed
  StoreChanged,    ///< news of the store: written, created, removed
  StoreArrived,    ///< news of the store renamed into place, whole
  StoreAbsent,     ///< the look found no regular file at the path
  StorePresent,    ///< the look found the store
  StoodStill,      ///< the wait for the stand-still is over
  ExportDone,      ///< the run ended; `names` are the files it changed,
                   ///< `ok` false when the store could not be used
  ProgramStarted,  ///< a program (or the next batch of one) started
  ProgramFailed,   ///< the program could not start
  ProgramEnded,    ///< the program ended; `ok` when with status 0
  Hangup,          ///< SIGHUP: export now, retry a failed program
  Stop,            ///< SIGINT, SIGTERM or SIGQUIT
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Tick;
  /// ExportDone: the names of the files that changed.
  std::vector<std::string> names;
  /// ProgramEnded: whether it ended with status 0 (and all its batches).
  bool ok = true;
};

/// What the loop does next.
enum class WatchActionKind {
  Wait,          ///< until an event, or `until` when it is not max()
  Look,          ///< take the news that is waiting, then look at the store
  Settle,        ///< wait until the store stands still (a stop ends it)
  Export,        ///< take the news that is waiting, then run an export
  StartProgram,  ///< start the program with `names`
  TermProgram,   ///< its time is up: SIGTERM to its process group, log it
  KillProgram,   ///< SIGKILL to its process group
  Exit,          ///< end the watch with 0 (`left_running`: log that)
};

struct WatchAction {
  WatchActionKind kind = WatchActionKind::Wait;
  WatchTime until = WatchTime::max();
  std::vector<std::string> names;
  /// Look found the store absent for the first time since it was there:
  /// log it.
  bool log_absent = false;
  /// Exit with the program still running.
  bool left_running = false;
  /// Exit with 1: an export made once found no store it could use, or its
  /// program failed.
  bool failed = false;
};

/// The watch's state. Made with whether a program is given and its time
/// limit; it starts Waiting with an export due, as the watch exports once
/// at start.
struct WatchRules {
  bool has_program = false;
  std::chrono::milliseconds timeout{60000};
  /// Export once (and run the program for what it changed), then exit
  /// instead of waiting for news; the export does not look for the store
  /// first, nor wait for it.
  bool once = false;

  WatchPhase phase = WatchPhase::Waiting;
  /// An export is due: at start, after news of the store, after SIGHUP.
  bool export_due = true;
  /// It waits for the stand-still first (news other than an arrival).
  bool settle = false;
  /// The store was absent at the last look, and that was logged.
  bool absent = false;
  /// SIGHUP came: the next export runs the program with the names carried
  /// even when it changed nothing.
  bool retry = false;
  bool stopping = false;
  /// The program of -exec runs (it may outlive a stop).
  bool program_running = false;
  /// Names of changed files whose program run has not succeeded yet: those
  /// of a run that failed, could not start or was ended.
  std::set<std::string> carried;
  /// The names the running program was given.
  std::set<std::string> running;
  WatchTime program_deadline = WatchTime::max();
  /// When the program was sent SIGTERM, the time to send SIGKILL.
  WatchTime kill_deadline = WatchTime::max();
  /// The program was ended at its time limit: it failed, however it ends.
  bool program_ended = false;
  WatchTime stop_deadline = WatchTime::max();
  /// With `once`: the export is over; what is left is the program's run.
  bool done = false;
  /// With `once`: the store could not be used, or the program failed.
  bool failed = false;
};

/// Applies `event` at `now` and returns what to do next.
WatchAction Advance(WatchRules* rules, const WatchEvent& event, WatchTime now);

/// The phase's name, for tests and design notes: "waiting", "settling".
const char* PhaseName(WatchPhase phase);

}  // namespace certlift

#endif  // CERTLIFT_WATCH_RULES_H_
