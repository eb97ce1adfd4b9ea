// The output folder's watch on Linux: inotify on the working directory.
// Reading a file gives no event; writing it in place gives IN_MODIFY, and
// a new file renamed over it IN_MOVED_TO.
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/leftover_files.h"
#include "watch/inotify_events-linux.h"
#include "watch/output_watch.h"

namespace certlift {

namespace {

constexpr uint32_t kOutputEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

/// What a file this process put in place gives: its new file renamed over
/// the name, and closed after writing once it bears it.
constexpr uint32_t kOwnEvents = IN_MOVED_TO | IN_CLOSE_WRITE;

/// Whether `name` may be an output file's: it ends in ".crt" or ".key", in
/// any case (a folder may ignore case).
bool OutputName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(c));
  return tail == ".crt" || tail == ".key";
}

/// More new files than this standing at once are not followed one by one.
constexpr size_t kMostMade = 1024;

}  // namespace

void OutputWatch::NoteNewFile(uint32_t mask, std::string_view name) {
  std::string leaf;
  if (name.empty() || name[0] != '.' ||
      !IsNewFileName(std::string(name), &leaf))
    return;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    made_.erase(std::string(name));
  } else if (mask & (IN_CREATE | IN_MOVED_TO)) {
    made_.insert(std::string(name));
    if (made_.size() > kMostMade) {
      made_.clear();
      made_lost_ = true;
    }
  }
}

bool OutputWatch::TakeTidy() {
  bool tidy = fd_ >= 0 && made_.empty() && !made_lost_;
  made_.clear();
  made_lost_ = false;
  return tidy;
}

OutputWatch::~OutputWatch() {
  if (fd_ >= 0) close(fd_);
}

bool OutputWatch::Start() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  if (inotify_add_watch(fd_, ".", kOutputEvents) >= 0) return true;
  close(fd_);
  fd_ = -1;
  return false;
}

bool OutputWatch::Untouched(const std::vector<std::string>& own) {
  if (fd_ < 0) return false;
  bool still = true, gone = false;
  ReadQueuedEvents(fd_, [&](const inotify_event& event) {
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      still = false;
      gone = gone || (event.mask & IN_IGNORED) != 0;
      return;
    }
    if (event.mask & IN_Q_OVERFLOW) {
      still = false;
      made_lost_ = true;
      return;
    }
    std::string_view name =
        event.len > 0 ? std::string_view(event.name) : std::string_view();
    NoteNewFile(event.mask, name);
    if (!OutputName(name)) return;
    bool mine = (event.mask & ~kOwnEvents & ~IN_ISDIR) == 0 &&
                (event.mask & IN_ISDIR) == 0 &&
                std::binary_search(own.begin(), own.end(), name);
    if (!mine) still = false;
  });
  if (gone) {
    // The folder is no longer watched: nothing can be trusted from here on.
    close(fd_);
    fd_ = -1;
  }
  return still;
}

}  // namespace certlift
