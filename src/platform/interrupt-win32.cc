#include <windows.h>

#include <string>

#include "platform/interrupt.h"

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

}  // namespace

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
