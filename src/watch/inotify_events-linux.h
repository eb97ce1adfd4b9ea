// Reading what an inotify descriptor has queued, shared by the store's and
// the output folder's watches. Linux only.
#ifndef CERTLIFT_INOTIFY_EVENTS_LINUX_H_
#define CERTLIFT_INOTIFY_EVENTS_LINUX_H_

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace certlift {

/// Passes each event queued on the non-blocking inotify descriptor `fd` to
/// `each`, until none is left.
template <typename Each>
void ReadQueuedEvents(int fd, Each&& each) {
  alignas(inotify_event) char buf[16 << 10];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      each(*event);
    }
  }
}

}  // namespace certlift

#endif  // CERTLIFT_INOTIFY_EVENTS_LINUX_H_
