#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/interrupt.h"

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

}  // namespace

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
