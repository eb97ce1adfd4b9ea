// The watcher sleeps in WaitForMultipleObjects on the service's wake event
// (a stop, the program's output), the store folder's read and the
// program's process, with no timeout unless the rules set a deadline:
// while nothing changes it is never woken.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "cli/console_log.h"
#include "platform/interrupt.h"
#include "platform/win32_util.h"
#include "watch/watch_loop.h"

namespace certlift {

bool WaitForNews(Loop* l, WatchTime until, std::deque<WatchEvent>* events) {
  HANDLE handles[3] = {ServiceWakeEvent(), l->watch.event(), nullptr};
  DWORD count = 2;
  if (l->program.process != nullptr) handles[count++] = l->program.process;
  DWORD timeout = INFINITE;
  if (until != WatchTime::max()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - WatchClock::now());
    timeout = static_cast<DWORD>(
        std::clamp<int64_t>(left.count(), 0, int64_t{INFINITE} - 1));
  }
  if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_FAILED) {
    l->log->fatal_as_error = false;
    Log(l->log, LogLevel::Fatal,
        "Unable to watch file '" + l->path() +
            "', error: wait: " + SystemErrorText(GetLastError()));
    return false;
  }
  LogOutput(l, false);
  std::string how;
  if (l->program.pid > 0 && ProgramEnded(&l->program, &how))
    events->push_back(ProgramGone(l, how));
  bool whole = false;
  if (l->watch.TakeNews(&whole))
    events->push_back(MakeEvent(whole ? WatchEventKind::StoreArrived
                                      : WatchEventKind::StoreChanged));
  return true;
}

}  // namespace certlift
