// The store file on POSIX systems: a regular file read with pread, any
// other opened without blocking and read once, a FIFO waited on until it
// has a writer, as `cat` would. It is reached only through links that
// root, this process's user or the owner of what they lead to set.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/store_file.h"
#include "platform/system_error.h"

namespace certlift {
namespace {

std::atomic<bool> g_refuse_irregular{false};

/// Opens for reading, again and blocking, the FIFO that `fd` has open (`st`
/// tells which): such an open waits until the FIFO has a writer, as `cat`
/// would, and what it returns then reads until that writer is done. A pipe
/// that has a writer, or had one, opens at once. Returns -1 with errno set
/// on failure. A signal ends the wait as it ends the process. Through /proc
/// it reaches that FIFO whatever has happened to its name since; where
/// /proc is not mounted, `path` is opened and must still lead to it.
int WaitForWriter(int fd, const struct stat& st, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int waited;
  do {
    waited = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  } while (waited < 0 && errno == EINTR);
  if (waited >= 0 || errno != ENOENT) return waited;
  do {
    waited = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (waited < 0 && errno == EINTR);
  struct stat now {};
  if (waited >= 0 && (fstat(waited, &now) != 0 || now.st_dev != st.st_dev ||
                      now.st_ino != st.st_ino)) {
    close(waited);
    errno = ESTALE;  // replaced in between
    return -1;
  }
  return waited;
}

/// The names of `path` between its slashes, in order.
std::deque<std::string> NamesOf(const std::string& path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

/// Whether the folder `path` lies in the process file system, whose links
/// to open files name no path.
bool OnProc(const std::string& path) {
#ifdef __linux__
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
  (void)path;
  return false;
#endif
}

/// How a walk along a store's path ended.
enum class Walk {
  Trusted,  ///< every link on the way may be followed; it led to `st`
  Refused,  ///< a link may not be followed; `err` names it
  Lost,     ///< the path no longer leads anywhere (it changed meanwhile)
};

/// Follows `path` a name at a time, as the system does, and checks each
/// link on the way: one that another user than root and this process's own
/// owns is followed only where what it leads to has that user for owner.
/// Sets `st` to the file it leads to. Looks at names and owners only, never
/// at content.
Walk WalkLinks(const std::string& path, struct stat* st, std::string* err) {
  std::deque<std::string> names = NamesOf(path);
  // Never holds a link: each one met is replaced by what it says.
  std::string done = path.starts_with('/') ? "/" : "";
  int links = 0;
  std::vector<char> text(256);
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const std::string next =
        done.empty() ? name : done + (done.ends_with('/') ? "" : "/") + name;
    if (lstat(next.c_str(), st) != 0) return Walk::Lost;
    if (!S_ISLNK(st->st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return Walk::Lost;  // as the system's own ELOOP
    const uid_t owner = st->st_uid;
    if (owner != 0 && owner != geteuid()) {
      struct stat target {};
      if (stat(next.c_str(), &target) != 0) return Walk::Lost;
      if (target.st_uid != owner) {
        // The name as it appears on the way, from what was given.
        *err = "the link " + next +
               " belongs to another user than what it "
               "leads to";
        return Walk::Refused;
      }
    }
    if (OnProc(done.empty() ? "." : done)) {
      // The system's own links to open files and processes (/dev/stdin
      // leads to one) name no path: they are taken as the system takes
      // them, their owner checked as any other's.
      done = next;
      continue;
    }
    ssize_t n;
    while ((n = readlink(next.c_str(), text.data(), text.size())) >=
           static_cast<ssize_t>(text.size()))
      text.resize(2 * text.size());
    if (n < 0) return Walk::Lost;
    std::string said(text.data(), static_cast<size_t>(n));
    std::deque<std::string> more = NamesOf(said);
    names.insert(names.begin(), more.begin(), more.end());
    if (said.starts_with('/')) done = "/";
  }
  if (done.empty()) done = ".";
  return stat(done.c_str(), st) == 0 ? Walk::Trusted : Walk::Lost;
}

/// Checks the links on the way to the file that `fd`, opened from `path`,
/// is (`st`): true when they may be followed and lead to that file. Sets
/// `*again` where the path changed meanwhile and the open is to be tried
/// again, and `err` otherwise.
bool LinksTrusted(const std::string& path, const struct stat& st, bool* again,
                  std::string* err) {
  *again = false;
  struct stat led {};
  std::string why;
  switch (WalkLinks(path, &led, &why)) {
    case Walk::Refused:
      *err = "open " + path + ": " + why;
      return false;
    case Walk::Trusted:
      if (led.st_dev == st.st_dev && led.st_ino == st.st_ino) return true;
      break;
    case Walk::Lost:
      break;
  }
  *again = true;
  return false;
}

/// Opens `path` for reading and tells what it is; refuses a directory, and
/// a file reached through a link that may not be followed.
bool OpenForReading(const std::string& path, int* fd_out, struct stat* st,
                    std::string* err) {
  // Opened without blocking, so that the open itself never waits (a FIFO
  // without a writer, a line that waits for its carrier); reads block
  // again afterwards, and a FIFO then waits for its writer. The links on
  // the way are checked after the open, against the file it gave: a path
  // changed meanwhile cannot slip another file in. One that keeps
  // changing is refused after a few tries.
  int fd = -1;
  for (int tries = 0;; ++tries) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *err = SystemFailure("open", path, errno);
      return false;
    }
    if (fstat(fd, st) != 0) {
      *err = SystemFailure("read", path, errno);
      close(fd);
      return false;
    }
    bool again = false;
    if (LinksTrusted(path, *st, &again, err)) break;
    close(fd);
    if (!again) return false;
    if (tries == 8) {
      *err = "open " + path + ": it kept changing while its links were checked";
      return false;
    }
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *err = SystemFailure("read", path, errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st->st_mode)) {
    *err = SystemFailure("read", path, EISDIR);
    close(fd);
    return false;
  }
  if (!S_ISREG(st->st_mode) && g_refuse_irregular.load()) {
    *err = "read " + path + ": not a regular file";
    close(fd);
    return false;
  }
  if (S_ISFIFO(st->st_mode)) {
    int waited = WaitForWriter(fd, *st, path);
    int error = errno;
    close(fd);
    if (waited < 0) {
      *err = SystemFailure("open", path, error);
      return false;
    }
    fd = waited;
  }
  *fd_out = fd;
  return true;
}

/// A store file: a regular one read with pread, so that threads share the
/// descriptor without a common position; any other (a pipe, a FIFO, a
/// device) read once, in order, as its bytes arrive.
struct PosixStoreFile : StoreFile {
  PosixStoreFile(int fd, std::string path, bool regular)
      : fd_(fd), path_(std::move(path)) {
    sequential = !regular;
  }
  ~PosixStoreFile() override { close(fd_); }

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string* err) override {
    *got = 0;
    if (sequential && offset != position_) {
      *err = SystemFailure("read", path_, ESPIPE);
      return false;
    }
    while (*got < size) {
      ssize_t n = sequential ? read(fd_, buf, size)
                             : pread(fd_, buf + *got, size - *got,
                                     static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = SystemFailure("read", path_, errno);
        return false;
      }
      *got += static_cast<size_t>(n);
      // What a stream has given is taken as it is.
      if (n == 0 || sequential) break;
    }
    if (sequential) position_ += *got;
    return true;
  }

  StoreSnapshot Snapshot() override {
    StoreSnapshot snapshot;
    if (sequential) return snapshot;  // a pipe: read once, nothing to compare
    struct stat st {};
    if (fstat(fd_, &st) == 0) snapshot.open = StampOf(st);
    if (stat(path_.c_str(), &st) == 0) snapshot.path = StampOf(st);
    return snapshot;
  }

 private:
  static FileStamp StampOf(const struct stat& st) {
    constexpr int64_t kBillion = 1000000000;
    return {
        static_cast<uint64_t>(st.st_size),
        st.st_mtim.tv_sec * kBillion + st.st_mtim.tv_nsec,
        st.st_ctim.tv_sec * kBillion + st.st_ctim.tv_nsec,
        {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
  }

  int fd_;
  std::string path_;
  uint64_t position_ = 0;  // of a sequential store, read by one thread
};

}  // namespace

void RefuseIrregularStores() { g_refuse_irregular.store(true); }

std::unique_ptr<StoreFile> OpenStoreFile(const std::string& path,
                                         std::string* err) {
  int fd = -1;
  struct stat st {};
  if (!OpenForReading(path, &fd, &st, err)) return nullptr;
  auto store = std::make_unique<PosixStoreFile>(fd, path, S_ISREG(st.st_mode));
  store->identity = {static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
  return store;
}

const bool kHeldStoresCanBeReplaced = true;

}  // namespace certlift
