#include <windows.h>

#include <string>

#include "platform/interrupt.h"
#include "platform/win32_util.h"

namespace certlift {

namespace {

std::atomic<StopFlag*> g_flag{nullptr};

/// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT)
    return FALSE;
  StopFlag* flag = g_flag.load();
  // A second event, or one after the run closed its flag, goes on to the
  // system's handler, which ends the process at once.
  if (flag == nullptr || !RequestStop(flag, static_cast<int>(event) + 1))
    return FALSE;
  // Returning would let the system end the process after a console close;
  // the main thread ends it once the entries in progress are finished.
  for (;;) Sleep(INFINITE);
}

/// The service's state (CatchServiceSignals): the event that wakes its
/// loop and the stop it was sent.
HANDLE g_wake = nullptr;
std::atomic<int> g_service_stop{0};

/// Records a stop for the service and wakes it. A second event goes on to
/// the system's handler, which ends the process at once.
BOOL WINAPI OnServiceEvent(DWORD event) {
  if (!TakeServiceEvent(event)) return FALSE;
  // Returning would let the system end the process after a console close;
  // the main thread ends it once the watch has wound down.
  for (;;) Sleep(INFINITE);
}

}  // namespace

int CatchServiceSignals(StopFlag* run, std::string* err) {
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr) {
    *err = "CreateEvent: " + SystemErrorText(GetLastError());
    return -1;
  }
  g_flag.store(run);
  SetConsoleCtrlHandler(OnServiceEvent, TRUE);
  return 0;
}

void* ServiceWakeEvent() { return g_wake; }

bool TakeServiceEvent(unsigned long event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT)
    return false;
  int expected = 0;
  int code = static_cast<int>(event) + 1;
  if (!g_service_stop.compare_exchange_strong(expected, code)) return false;
  if (StopFlag* flag = g_flag.load()) RequestStop(flag, code);
  SetEvent(g_wake);
  return true;
}

int ServiceStop() { return g_service_stop.load(); }

bool TakeHangup() { return false; }

void DrainWakes() {}

void ReopenStopFlag(StopFlag* flag) {
  flag->state.store(0);
  if (int code = ServiceStop()) RequestStop(flag, code);
}

void CatchInterrupts(StopFlag* flag) {
  g_flag.store(flag);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string InterruptName(int code) {
  switch (code - 1) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
  }
  return "console event " + std::to_string(code - 1);
}

void EndByInterrupt(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

}  // namespace certlift
