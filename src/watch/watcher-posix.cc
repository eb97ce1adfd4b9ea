// The watcher sleeps in poll() on two descriptors, the store's watch and a
// pipe that the signal handlers write to, with no timeout unless a stop is
// waiting for the program of -exec: while nothing changes it is never woken.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "cli/console_log.h"
#include "export/export.h"
#include "export/run.h"
#include "export/stand_still.h"
#include "platform/disk_interface.h"
#include "platform/interrupt.h"
#include "platform/system_error.h"
#include "watch/child_program.h"
#include "watch/store_watch.h"
#include "watch/watcher.h"

namespace certlift {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

/// The stop flag of the run in progress, reopened before each run. Static,
/// so that a handler never reaches a flag that is gone.
StopFlag g_run_stop;
/// The stop signal received, or 0; the watch ends once it is set.
std::atomic<int> g_stop{0};
std::atomic<bool> g_hangup{false};
/// The pipe's write end, for the handlers to wake the loop.
int g_wake = -1;

void Wake() {
  char byte = 0;
  ssize_t ignored = write(g_wake, &byte, 1);  // a full pipe wakes already
  (void)ignored;
}

void OnStop(int signal) {
  int saved_errno = errno;
  int expected = 0;
  if (!g_stop.compare_exchange_strong(expected, signal)) {
    // A second stop: the wind-down hangs; end at once.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
  }
  RequestStop(&g_run_stop, signal);
  Wake();
  errno = saved_errno;
}

void OnHangup(int) {
  int saved_errno = errno;
  g_hangup.store(true);
  Wake();
  errno = saved_errno;
}

void OnChild(int) {
  int saved_errno = errno;
  Wake();
  errno = saved_errno;
}

/// Routes the signals to the handlers; one ignored at start (as nohup
/// ignores SIGHUP) stays ignored.
void CatchSignals() {
  auto install = [](int signal, void (*handler)(int), int flags) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART | flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  };
  for (int signal : kStopSignals) install(signal, OnStop, 0);
  install(SIGHUP, OnHangup, 0);
  install(SIGCHLD, OnChild, SA_NOCLDSTOP);
}

void Drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

/// Reopens the run's stop flag, and raises it again for a stop that came
/// while it was closed.
void ReopenRunStop() {
  g_run_stop.state.store(0);
  if (int signal = g_stop.load()) RequestStop(&g_run_stop, signal);
}

/// What the loop does next.
struct WatchState {
  /// An export is due: at start, after news of the store, after SIGHUP.
  bool pending = true;
  /// It waits until the store stands still (after news of the store).
  bool settle = false;
  /// The store was missing at the last look, and that was logged.
  bool missing = false;
  /// The program of -exec, while it runs.
  int child = -1;
};

/// Waits until the store stands still, when it is there and its state is
/// known.
void Settle(const std::string& path, DiskInterface* disk) {
  std::string err;
  std::unique_ptr<StoreFile> store = disk->OpenStore(path, &err);
  if (store && !store->sequential) WaitUntilStill(store.get(), g_run_stop);
}

void LogChildEnd(ConsoleLog* log, const std::string& program,
                 const std::string& how) {
  if (!how.empty())
    Log(log, LogLevel::Error, "program '" + program + "' " + how);
}

}  // namespace

int Watch(const WatchSettings& settings, DiskInterface* disk, ConsoleLog* log,
          int workers) {
  const std::string& path = settings.run.ACMEFile;
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    Log(log, LogLevel::Fatal,
        "Unable to watch file '" + path +
            "', error: pipe: " + SystemReason(errno));
    return 1;
  }
  g_wake = wake[1];
  CatchSignals();
  StoreWatch watch;
  std::string err;
  if (!watch.Start(path, &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to watch file '" + path + "', error: " + err);
    return 1;
  }
  WatchState state;
  ChangedFiles changed;
  using Clock = std::chrono::steady_clock;
  Clock::time_point stop_deadline{};
  for (;;) {
    if (g_stop.load() != 0) {
      if (state.child < 0) break;
      if (stop_deadline == Clock::time_point{})
        stop_deadline =
            Clock::now() + std::chrono::milliseconds(kStopChildMillis);
    }
    if (g_stop.load() == 0 && state.pending && state.child < 0) {
      state.pending = false;
      if (g_hangup.exchange(false)) state.settle = false;
      // What came before this look at the store, the look covers; what
      // comes after it wakes the loop again, so nothing falls in between.
      bool whole = false;
      if (watch.TakeNews(&whole) && !whole) state.settle = true;
      std::string reason;
      if (StoreMissing(path, &reason)) {
        if (!state.missing)
          Log(log, LogLevel::Error,
              "waiting for store file '" + path + "': " + reason);
        state.missing = true;
        state.settle = false;
        continue;
      }
      state.missing = false;
      ReopenRunStop();
      if (state.settle) Settle(path, disk);
      state.settle = false;
      // A stop while the store settled: no entry was begun.
      if (g_stop.load() != 0) continue;
      // News read from here on may be of a change this run does not see:
      // it gives one more export. What came before, the run reads.
      watch.TakeNews();
      Run(settings.run, disk, log, workers, &g_run_stop, &changed);
      std::vector<std::string> names = changed.Take();
      if (g_stop.load() == 0 && !names.empty() && !settings.exec.empty()) {
        state.child = StartProgram(settings.exec, names, &err);
        if (state.child < 0) Log(log, LogLevel::Error, err);
      }
      continue;
    }
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    int timeout = -1;
    if (stop_deadline != Clock::time_point{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          stop_deadline - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      Log(log, LogLevel::Fatal,
          "Unable to watch file '" + path +
              "', error: poll: " + SystemReason(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) Drain(wake[0]);
    bool whole = false;
    if ((fds[1].revents & POLLIN) && watch.TakeNews(&whole)) {
      state.pending = true;
      // A store renamed into place is exported at once: should it change
      // again while it is read, the run itself starts over once it stands
      // still. Anything else may be the first of a burst of changes.
      if (!whole) state.settle = true;
    }
    if (g_hangup.load()) state.pending = true;
    std::string how;
    if (state.child >= 0 && ProgramEnded(state.child, &how)) {
      LogChildEnd(log, settings.exec.front(), how);
      state.child = -1;
    }
    // By the clock: news that keeps coming must not hold the stop.
    if (state.child >= 0 && stop_deadline != Clock::time_point{} &&
        Clock::now() >= stop_deadline) {
      Log(log, LogLevel::Error,
          "program '" + settings.exec.front() +
              "' left running: the watch was stopped");
      break;
    }
  }
  return 0;
}

}  // namespace certlift
