#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/system_error.h"
#include "watch/inotify_events-linux.h"
#include "watch/store_watch.h"

namespace certlift {

namespace {

/// What concerns a store in its folder: written and closed, renamed in or
/// out, created, removed, its mode or owner changed; and the folder itself
/// removed or renamed.
constexpr uint32_t kStoreFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
/// What concerns a folder above the store's, which does not exist yet: a
/// folder created or renamed in, and the watched folder itself going.
constexpr uint32_t kAboveEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string Parent(const std::string& folder) {
  std::filesystem::path path(folder);
  std::string parent = path.parent_path().string();
  if (parent == folder) return "";  // the root
  if (parent.empty()) return folder == "." ? "" : ".";
  return parent;
}

}  // namespace

StoreWatch::~StoreWatch() {
  if (fd_ >= 0) close(fd_);
}

bool StoreWatch::Start(const std::string& path, std::string* err) {
  std::filesystem::path store(path);
  name_ = store.filename().string();
  folder_ = store.parent_path().string();
  if (folder_.empty()) folder_ = ".";
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    *err = "watch " + folder_ + ": " + SystemReason(errno);
    return false;
  }
  return Rewatch(err);
}

bool StoreWatch::Rewatch(std::string* err) {
  for (;;) {
    std::string folder = folder_;
    int wd = -1;
    while (!folder.empty()) {
      uint32_t mask = folder == folder_ ? kStoreFolderEvents : kAboveEvents;
      wd = inotify_add_watch(fd_, folder.c_str(), mask);
      if (wd >= 0) break;
      if (errno != ENOENT && errno != ENOTDIR) {
        *err = "watch " + folder + ": " + SystemReason(errno);
        return false;
      }
      folder = Parent(folder);
    }
    if (wd < 0) {
      *err = "watch " + folder_ + ": no folder on its path exists";
      return false;
    }
    if (wd_ >= 0 && wd_ != wd) inotify_rm_watch(fd_, wd_);
    wd_ = wd;
    watched_ = folder;
    // A folder below may have been made before the watch above it began:
    // look again, now that nothing made from here on goes unseen.
    struct stat st;
    if (folder == folder_ || stat(folder_.c_str(), &st) != 0) return true;
  }
}

bool StoreWatch::TakeNews(bool* whole) {
  bool news = false, rewatch = false, all_whole = true;
  ReadQueuedEvents(fd_, [&](const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      news = rewatch = true;
      all_whole = false;
      return;
    }
    if (event.wd != wd_) return;  // a watch given up
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      news = rewatch = true;
      all_whole = false;
    } else if (watched_ != folder_) {
      news = rewatch = true;  // something appeared above the store
      all_whole = false;
    } else if (event.len > 0 && name_ == event.name) {
      news = true;
      // A file renamed into place was written whole before it came; one
      // closed after writing in place may be cut short, to be written
      // again (and a creation, removal or change of mode is no end of a
      // change either).
      if (!(event.mask & IN_MOVED_TO)) all_whole = false;
    }
  });
  if (whole != nullptr) *whole = news && all_whole;
  if (rewatch) {
    std::string err;
    // A folder that cannot be watched now leaves the old watch; the next
    // export reports what is wrong with the store.
    Rewatch(&err);
  }
  return news;
}

bool StoreAbsent(const std::string& path, std::string* reason) {
  // stat() tells what stands there without opening it: a FIFO is never
  // waited on.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return false;
    const char* what = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISDIR(st.st_mode)  ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    *reason = std::string("not a regular file (") + what + ")";
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR) return false;
  *reason = SystemReason(errno);
  return true;
}

}  // namespace certlift
