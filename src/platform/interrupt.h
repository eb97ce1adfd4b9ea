// Stopping a run early, when the process is asked to end while it exports:
// no further entry is started, the entries in progress are finished, and
// the process then ends as it was asked to.
#ifndef CERTLIFT_INTERRUPT_H_
#define CERTLIFT_INTERRUPT_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace certlift {

/// Tells the workers of a run whether they may start another entry. An
/// interrupt handler sets it, so it is one lock-free word: 0 while the run
/// goes on, the code of the interrupt that asked to stop (a signal number;
/// on Windows the console event plus one), or -1 once the run has closed it.
struct StopFlag {
  std::atomic<int> state{0};
  /// Whether the run hands the process's interrupts to this flag once it
  /// begins to export (the program's flag); a test raises it itself.
  bool catch_interrupts = false;
};
static_assert(std::atomic<int>::is_always_lock_free);

/// Records the interrupt `code` (> 0) unless one is recorded already or the
/// flag is closed; returns whether it did. Safe inside a signal handler.
bool RequestStop(StopFlag* flag, int code);

/// Whether a stop was asked for: no further entry may start.
bool StopRequested(const StopFlag& flag);

/// Closes the flag once the run starts no more entries, and returns the
/// interrupt recorded before that, or 0. An interrupt that comes later is
/// no longer recorded: it ends the process at once.
int CloseStopFlag(StopFlag* flag);

/// The fatal line that ends an interrupted run, e.g. "interrupted by
/// SIGTERM: 1834 of 5000 entries not exported".
std::string InterruptionMessage(std::string_view interrupt, size_t not_exported,
                                size_t selected);

/// From now on the interrupts (SIGINT, SIGTERM, SIGHUP and SIGQUIT; on
/// Windows Ctrl-C, Ctrl-Break and the console being closed) are recorded in
/// `flag` and the process goes on; a second one, or one after the flag is
/// closed, ends the process at once. Before this call they end the process
/// by their default action. A signal that was ignored when the process
/// started (as nohup does) stays ignored. The handlers stay in place until
/// the process ends, through its exit: `flag` must live as long (a static
/// object), and once it is closed an interrupt ends the process by itself.
void CatchInterrupts(StopFlag* flag);

/// For a process that runs until it is stopped (certlift-watch; POSIX):
/// from now on the stop interrupts (SIGINT, SIGTERM and SIGQUIT) are
/// recorded for the process (ServiceStop) and in `run`, whichever run holds
/// it then; SIGHUP is recorded apart (TakeHangup); a second stop ends the
/// process at once. After each of them, and after SIGCHLD, the descriptor
/// returned turns readable (DrainWakes empties it). A signal ignored when
/// the process started stays ignored. `run` must be a static object.
/// Returns -1 with `err` set when the descriptor cannot be made.
int CatchServiceSignals(StopFlag* run, std::string* err);

#ifdef _WIN32
/// On Windows, where CatchServiceSignals catches Ctrl-C, Ctrl-Break and the
/// console being closed (and returns 0): the event set after each of them.
void* ServiceWakeEvent();

/// What the handler of CatchServiceSignals does with console event `event`
/// (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT), short of holding the
/// system's thread: the first of them is recorded (ServiceStop, and the
/// run's flag) and the wake event set. Returns false for an event left to
/// the next handler: another kind, or any after the first stop.
bool TakeServiceEvent(unsigned long event);
#endif

/// The stop interrupt a service was sent, or 0.
int ServiceStop();

/// Whether SIGHUP came since the last call.
bool TakeHangup();

/// Reads what is waiting on the descriptor of CatchServiceSignals.
void DrainWakes();

/// Opens `flag` again for the next run of a service (POSIX), with the service's
/// stop, if one came meanwhile, recorded in it at once.
void ReopenStopFlag(StopFlag* flag);

/// The name of the interrupt `code`: "SIGTERM", "Ctrl-C".
std::string InterruptName(int code);

/// Ends the process as the interrupt `code` ends it where nothing catches
/// it: by that signal (status 128 + its number in a shell), or on Windows
/// with 0xC000013A.
[[noreturn]] void EndByInterrupt(int code);

}  // namespace certlift

#endif  // CERTLIFT_INTERRUPT_H_
