// The store file on POSIX systems: a regular file read with pread, any
// other opened without blocking and read once, a FIFO waited on until it
// has a writer, as `cat` would. It is reached only through links that
// root, this process's user or the owner of what they lead to set, judged
// on the links the walk to it holds (link_walk.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/link_walk.h"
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

/// Opens `path` for reading and tells what it is; refuses a directory, and
/// a file reached through a link that may not be followed.
bool OpenForReading(const std::string& path, int* fd_out, struct stat* st,
                    std::string* err) {
  // Opened without blocking, so that the open itself never waits (a FIFO
  // without a writer, a line that waits for its carrier); reads block
  // again afterwards, and a FIFO then waits for its writer. The links on
  // the way are judged on the link objects the walk holds, and the file is
  // opened relative to the folder the walk reached it by: a name swapped
  // meanwhile cannot slip another file in. A path that keeps changing
  // between the walk and the open is refused after a few tries.
  int fd = -1;
  for (int tries = 0;; ++tries) {
    HeldPath end;
    int error = 0;
    std::string why;
    if (!WalkPath(path, &end, &error, &why)) {
      *err = why.empty() ? SystemFailure("open", path, error)
                         : "open " + path + ": " + why;
      return false;
    }
    fd = OpenHeld(end, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      *st = end.st;
      break;
    }
    if (errno != ESTALE) {
      *err = SystemFailure("open", path, errno);
      return false;
    }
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
