#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/interrupt.h"
#include "platform/system_error.h"

namespace certlift {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kCount = std::size(kInterrupts);

std::atomic<StopFlag*> g_flag{nullptr};
/// Which of kInterrupts the handler catches; the others were ignored at
/// start and stay so.
std::atomic<bool> g_caught[kCount];

void SetDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

/// Only records the signal (sigaction and raise are safe here as well).
void OnInterrupt(int signal) {
  int saved_errno = errno;
  StopFlag* flag = g_flag.load();
  bool first = flag != nullptr && RequestStop(flag, signal);
  // From now on any of them ends the process at once, for a write that
  // hangs during the wind-down.
  for (size_t i = 0; i < kCount; ++i)
    if (g_caught[i].load()) SetDefaultAction(kInterrupts[i]);
  // A second signal, or one after the run closed its flag: the signal is
  // blocked while this handler runs, so it ends the process on return.
  if (!first) raise(signal);
  errno = saved_errno;
}

/// The service's state (CatchServiceSignals): the wake pipe's ends, the
/// stop it was sent and whether SIGHUP came.
int g_wake[2] = {-1, -1};
std::atomic<int> g_service_stop{0};
std::atomic<bool> g_hangup{false};

void Wake() {
  char byte = 0;
  ssize_t ignored = write(g_wake[1], &byte, 1);  // a full pipe wakes already
  (void)ignored;
}

void OnServiceSignal(int signal) {
  int saved_errno = errno;
  if (signal == SIGHUP) {
    g_hangup.store(true);
  } else if (signal != SIGCHLD) {
    int expected = 0;
    if (!g_service_stop.compare_exchange_strong(expected, signal)) {
      // A second stop: the wind-down hangs; end at once.
      SetDefaultAction(signal);
      raise(signal);
    }
    if (StopFlag* flag = g_flag.load()) RequestStop(flag, signal);
  }
  Wake();
  errno = saved_errno;
}

}  // namespace

int CatchServiceSignals(StopFlag* run, std::string* err) {
  if (pipe(g_wake) != 0) {
    *err = "pipe: " + SystemReason(errno);
    return -1;
  }
  for (int fd : g_wake) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_flag.store(run);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = OnServiceSignal;
    action.sa_flags = SA_RESTART | (signal == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  return g_wake[0];
}

int ServiceStop() { return g_service_stop.load(); }

bool TakeHangup() { return g_hangup.exchange(false); }

void ReopenStopFlag(StopFlag* flag) {
  flag->state.store(0);
  // A stop that came while the flag was closed: the handler recorded it
  // for the service first, so it is seen here.
  if (int code = ServiceStop()) RequestStop(flag, code);
}

void DrainWakes() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

void CatchInterrupts(StopFlag* flag) {
  g_flag.store(flag);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kInterrupts) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < kCount; ++i) {
    struct sigaction old {};
    if (sigaction(kInterrupts[i], nullptr, &old) != 0 ||
        old.sa_handler == SIG_IGN)
      continue;
    g_caught[i].store(true);
    sigaction(kInterrupts[i], &action, nullptr);
  }
}

std::string InterruptName(int code) {
  switch (code) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
  }
  return "signal " + std::to_string(code);
}

void EndByInterrupt(int code) {
  SetDefaultAction(code);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, code);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(code);
  // Only a signal whose default action does not end the process gets here.
  _exit(128 + code);
}

}  // namespace certlift
