// The walk holds a handle on each folder it passes and on each link it
// meets (O_PATH | O_NOFOLLOW): the link's owner is read with fstat and its
// text with readlinkat on that same handle, and the next name is opened
// relative to the folder held. Replacing a name on the way after it was
// looked at changes nothing the walk holds.
#include <errno.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/link_walk.h"

namespace certlift {

namespace {

/// One step of a walk: a name to open, or the check that closes the text
/// of another user's link (what the walk holds then is what it leads to).
struct Step {
  std::string name;
  bool check = false;
  uid_t owner = 0;
  std::string link;  // the link's name, for the refusal
};

void AddNames(const std::string& path, std::deque<Step>* steps,
              std::deque<Step>::iterator at) {
  std::vector<Step> names;
  size_t from = 0;
  while (from < path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    if (end > from)
      names.push_back({path.substr(from, end - from), false, 0, ""});
    from = end + 1;
  }
  steps->insert(at, names.begin(), names.end());
}

/// Whether the folder `fd` holds lies in the process file system, whose
/// links to open files name no path.
bool OnProc(int fd) {
#ifdef __linux__
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
  (void)fd;
  return false;
#endif
}

/// The text of the link that `fd` holds, or false with errno set.
bool LinkText(int fd, std::string* text) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      text->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(2 * buf.size());
  }
}

void Close(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int OpenPath(int at, const char* name, bool follow) {
  int fd;
  do {
    fd = openat(at, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

HeldPath::~HeldPath() {
  Close(&object);
  Close(&folder);
}

bool WalkPath(const std::string& path, HeldPath* end, int* error,
              std::string* refusal) {
  auto fail = [&](int code) {
    *error = code;
    return false;
  };
  if (path.empty()) return fail(ENOENT);
  Close(&end->object);
  Close(&end->folder);
  end->name.clear();
  end->system_link = false;
  std::deque<Step> steps;
  AddNames(path, &steps, steps.end());
  // The name reached so far as it reads from `path`, each link met
  // replaced by what it says.
  std::string done = path.starts_with('/') ? "/" : "";
  end->object = OpenPath(AT_FDCWD, done.empty() ? "." : "/", true);
  if (end->object < 0 || fstat(end->object, &end->st) != 0) return fail(errno);
  int links = 0;
  while (!steps.empty()) {
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.check) {
      if (end->st.st_uid == step.owner) continue;
      // Links whose texts end here too led to this step: the refusal
      // names the outermost one that the rule refuses.
      std::string link = step.link;
      for (; !steps.empty() && steps.front().check; steps.pop_front())
        if (steps.front().owner != end->st.st_uid) link = steps.front().link;
      *refusal =
          "the link " + link + " belongs to another user than what it leads to";
      return false;
    }
    const std::string next =
        done.empty() ? step.name
                     : done + (done.ends_with('/') ? "" : "/") + step.name;
    int fd = OpenPath(end->object, step.name.c_str(), false);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      int code = errno;
      if (fd >= 0) close(fd);
      return fail(code);
    }
    const bool is_link = S_ISLNK(st.st_mode);
    if (is_link && ++links > 40) {
      close(fd);
      return fail(ELOOP);  // as the system's own limit
    }
    const bool foreign = is_link && st.st_uid != 0 && st.st_uid != geteuid();
    bool system_link = false;
    if (is_link && OnProc(end->object)) {
      // The system's own links to open files and processes (/dev/stdin
      // leads to one) name no path: they are followed as the system
      // follows them, their owner checked as any other's.
      const uid_t owner = st.st_uid;
      close(fd);
      fd = OpenPath(end->object, step.name.c_str(), true);
      if (fd < 0 || fstat(fd, &st) != 0) {
        int code = errno;
        if (fd >= 0) close(fd);
        return fail(code);
      }
      if (foreign && st.st_uid != owner) {
        close(fd);
        *refusal = "the link " + next +
                   " belongs to another user than what it leads to";
        return false;
      }
      system_link = true;
    } else if (is_link) {
      std::string text;
      bool read = LinkText(fd, &text);
      int code = errno;
      close(fd);
      if (!read) return fail(code);
      if (foreign) steps.push_front({"", true, st.st_uid, next});
      AddNames(text, &steps, steps.begin());
      if (text.starts_with('/')) {
        done = "/";
        Close(&end->folder);
        end->name.clear();
        end->system_link = false;
        Close(&end->object);
        end->object = OpenPath(AT_FDCWD, "/", true);
        if (end->object < 0 || fstat(end->object, &end->st) != 0)
          return fail(errno);
      }
      continue;
    }
    done = next;
    Close(&end->folder);
    if (step.name == "." || step.name == "..") {
      // Reached from the folder it is, or its parent: opened through
      // itself.
      Close(&end->object);
      end->name.clear();
    } else {
      end->folder = end->object;
      end->name = step.name;
    }
    end->object = fd;
    end->st = st;
    end->system_link = system_link;
  }
  // A path that ends with a slash names a folder, as the system reads it.
  if (path.ends_with('/') && !S_ISDIR(end->st.st_mode)) return fail(ENOTDIR);
  return true;
}

int OpenHeld(const HeldPath& end, int flags) {
  int fd;
  do {
    if (end.folder < 0)
      fd = openat(end.object, ".", flags | O_CLOEXEC);
    else
      fd = openat(end.folder, end.name.c_str(),
                  flags | O_CLOEXEC | (end.system_link ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link where the walk found none: the name was swapped since.
    if (errno == ELOOP && !end.system_link) errno = ESTALE;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    errno = code;
    return -1;
  }
  if (st.st_dev != end.st.st_dev || st.st_ino != end.st.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

}  // namespace certlift
