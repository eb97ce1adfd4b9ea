// The watcher sleeps in poll() on the store's watch, the signals' wake
// descriptor and the program's output, with no timeout unless the rules
// set a deadline (a program's time limit, a stop that waits for it): while
// nothing changes it is never woken.

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "cli/console_log.h"
#include "platform/interrupt.h"
#include "platform/system_error.h"
#include "watch/watch_loop.h"

namespace certlift {

bool WaitForNews(Loop* l, WatchTime until, std::deque<WatchEvent>* events) {
  pollfd fds[3] = {{l->wake, POLLIN, 0},
                   {l->watch.fd(), POLLIN, 0},
                   {l->program.output, POLLIN, 0}};
  int timeout = -1;
  if (until != WatchTime::max()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - WatchClock::now());
    timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  if (poll(fds, l->program.output >= 0 ? 3 : 2, timeout) < 0 &&
      errno != EINTR) {
    l->log->fatal_as_error = false;
    Log(l->log, LogLevel::Fatal,
        "Unable to watch file '" + l->path() +
            "', error: poll: " + SystemReason(errno));
    return false;
  }
  DrainWakes();
  if (fds[2].revents != 0) LogOutput(l, false);
  std::string how;
  if (l->program.pid > 0 && ProgramEnded(&l->program, &how))
    events->push_back(ProgramGone(l, how));
  if (TakeHangup()) events->push_back(MakeEvent(WatchEventKind::Hangup));
  bool whole = false;
  if ((fds[1].revents & POLLIN) && l->watch.TakeNews(&whole))
    events->push_back(MakeEvent(whole ? WatchEventKind::StoreArrived
                                      : WatchEventKind::StoreChanged));
  return true;
}

}  // namespace certlift
