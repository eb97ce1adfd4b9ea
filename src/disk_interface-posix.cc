#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "disk_interface.h"

namespace certlift {

namespace {

std::string Failure(const char* op, const std::string& name, int error) {
  return std::string(op) + " " + name + ": " +
         std::generic_category().message(error);
}

/// Writes all of `data` at the current offset. Returns 0, an errno value,
/// or -1 when a write stopped short without a system error.
int WriteAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = write(fd, data.data() + *written, data.size() - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    *written += static_cast<size_t>(n);
  }
  return 0;
}

/// EFBIG when a file of `size` bytes would pass the file-size limit, which
/// stops a write part-way; else 0.
int SizeLimitError(off_t size) {
  // Nothing in this process changes the limit, so it is read once.
  static const rlim_t kSizeLimit = [] {
    struct rlimit limit {};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur
                                                : RLIM_INFINITY;
  }();
  return kSizeLimit != RLIM_INFINITY && static_cast<rlim_t>(size) > kSizeLimit
             ? EFBIG
             : 0;
}

/// Makes sure the new content can be written whole before its first byte
/// is, so that a full disk or a file-size limit leaves an old file whole
/// and a new one unwritten. Returns an errno value when it cannot, else 0
/// (also where the file system cannot reserve ahead).
int ReserveSpace(int fd, off_t size) {
  // Some file systems reserve past a file-size limit, so it is checked
  // first.
  if (int error = SizeLimitError(size)) return error;
#if defined(__linux__)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    return errno;
#else
  (void)fd;
#endif
  return 0;
}

/// Turns the results of writing and closing `name` (0, an errno value, or
/// -1 for a write that stopped short) into WriteFile's result; the write's
/// failure wins over the close's.
bool Outcome(const std::string& name, int write_error, int close_error,
             std::string* err) {
  if (write_error == -1) {
    *err = "short write";
    return false;
  }
  if (write_error != 0) {
    *err = Failure("write", name, write_error);
    return false;
  }
  if (close_error != 0) {
    *err = Failure("close", name, close_error);
    return false;
  }
  return true;
}

/// Removes the file at `path` that this process created through `fd` and
/// could not write whole, unless something else has taken its name since.
void RemoveCreated(const std::string& path, int fd) {
  struct stat ours {};
  struct stat now {};
  if (fstat(fd, &ours) == 0 && lstat(path.c_str(), &now) == 0 &&
      ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
    unlink(path.c_str());
}

/// Writes `data` into the empty file `fd` that this process has just
/// created at `path` (the name itself, or where a link named `name` leads)
/// and closes it. Space for the whole content is had first; a file that
/// still falls short is removed, so no part of a content ever stands under
/// its final name.
bool WriteNewFile(int fd, const std::string& name, const std::string& path,
                  std::string_view data, std::string* err) {
  // One write puts a content of a page or less into an empty file whole or
  // not at all, short of the size limit; only a longer one can stop
  // part-way and needs its space reserved. Reserving makes the file system
  // take the blocks at once instead of at write-back, which makes many
  // small files slower to make and, on a disk that discards freed blocks,
  // many times slower to remove.
  constexpr size_t kPage = 4096;
  off_t size = static_cast<off_t>(data.size());
  int write_error =
      data.size() > kPage ? ReserveSpace(fd, size) : SizeLimitError(size);
  size_t written = 0;
  if (write_error == 0) write_error = WriteAll(fd, data, &written);
  if (write_error != 0) RemoveCreated(path, fd);
  int close_error = close(fd) == 0 ? 0 : errno;
  if (write_error == 0 && close_error != 0) unlink(path.c_str());
  return Outcome(name, write_error, close_error, err);
}

/// Whether a symbolic link owned by `owner` in the working directory may be
/// followed: when it is this process's user's own or the folder owner's.
/// Anyone else who can write the folder could aim it at any file.
bool MayFollow(uid_t owner) {
  if (owner == geteuid()) return true;
  struct stat folder {};
  return stat(".", &folder) == 0 && folder.st_uid == owner;
}

/// Opens with `flags` the file that the symbolic link `name` leads to, if
/// MayFollow allows it. The link is held from the owner check to the
/// reading of its target, so it cannot be swapped in between. A target that
/// does not exist yet is created with `mode` and its path put in `created`.
/// Returns the descriptor, or -1 with `err` set.
int OpenThroughLink(const std::string& name, int flags, mode_t mode,
                    std::string* created, std::string* err) {
  int link = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (link < 0 || fstat(link, &st) != 0) {
    *err = Failure("open", name, errno);
    if (link >= 0) close(link);
    return -1;
  }
  if (!S_ISLNK(st.st_mode)) {  // replaced since it was found a link
    close(link);
    *err = Failure("open", name, ELOOP);
    return -1;
  }
  if (!MayFollow(st.st_uid)) {
    close(link);
    *err = "refused file '" + name +
           "': it is a symbolic link owned by another user";
    return -1;
  }
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = readlinkat(link, "", target.data(), target.size());
    if (n < 0) {
      *err = Failure("open", name, errno);
      close(link);
      return -1;
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(2 * target.size());
  }
  close(link);
  // The link stands in the working directory, so a relative target is
  // taken from there too.
  int fd = open(target.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(target.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) *created = target;
  }
  if (fd < 0) *err = Failure("open", name, errno);
  return fd;
}

/// Opens `path` for reading and tells what it is; refuses a directory.
bool OpenForReading(const std::string& path, int* fd_out, struct stat* st,
                    std::string* err) {
  // Opened without blocking, so that a FIFO nobody writes to reads as empty
  // instead of holding the run forever; reads block again afterwards.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = Failure("open", path, errno);
    return false;
  }
  if (fstat(fd, st) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *err = Failure("read", path, errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st->st_mode)) {
    *err = Failure("read", path, EISDIR);
    close(fd);
    return false;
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
      *err = Failure("read", path_, ESPIPE);
      return false;
    }
    while (*got < size) {
      ssize_t n = sequential ? read(fd_, buf, size)
                             : pread(fd_, buf + *got, size - *got,
                                     static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = Failure("read", path_, errno);
        return false;
      }
      *got += static_cast<size_t>(n);
      // What a stream has given is taken as it is.
      if (n == 0 || sequential) break;
    }
    if (sequential) position_ += *got;
    return true;
  }

 private:
  int fd_;
  std::string path_;
  uint64_t position_ = 0;  // of a sequential store, read by one thread
};

}  // namespace

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  int fd = -1;
  struct stat st {};
  if (!OpenForReading(path, &fd, &st, err)) return nullptr;
  auto store = std::make_unique<PosixStoreFile>(fd, path, S_ISREG(st.st_mode));
  store->identity = {static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
  return store;
}

bool RealDiskInterface::WriteFile(const std::string& name,
                                  std::string_view data, FileAccess access,
                                  const FileIdentity& store, std::string* err) {
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  // Most names are new: a file this call creates is empty and regular, and
  // cannot be the store, so it needs none of the checks below. Any other
  // case (an existing file, a link, a FIFO, a failure) takes the general
  // path.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) return WriteNewFile(fd, name, name, data, err);
  // The old content is not truncated on open: it is overwritten in place
  // and cut to the new length afterwards, so a lack of space found before
  // the first byte is written leaves it intact.
  // Opened without blocking, so that a FIFO in the way that nobody reads
  // fails to open instead of holding the export forever; and without
  // following a symbolic link, which only OpenThroughLink does.
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
  std::string created;
  fd = open(name.c_str(), flags | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0 && errno == ELOOP)
    fd = OpenThroughLink(name, flags, mode, &created, err);
  else if (fd < 0)
    *err = Failure("open", name, errno);
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!created.empty()) return WriteNewFile(fd, name, created, data, err);

  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (store.Known() && static_cast<uint64_t>(st.st_dev) == store.volume &&
      static_cast<uint64_t>(st.st_ino) == store.index) {
    close(fd);
    *err = StoreFileRefused(name);
    return false;
  }
  if (regular && st.st_size > 0 && data.empty()) {
    close(fd);
    *err = EmptyContentKept(name);
    return false;
  }
  if (regular && !data.empty()) {
    if (int error = ReserveSpace(fd, static_cast<off_t>(data.size()))) {
      *err = Failure("write", name, error);
      close(fd);
      return false;
    }
  }
  size_t written = 0;
  int write_error = WriteAll(fd, data, &written);
  // Whatever was written, no byte of the old content may remain after it.
  if (regular && ftruncate(fd, static_cast<off_t>(written)) != 0 &&
      write_error == 0)
    write_error = errno;
  int close_error = close(fd) == 0 ? 0 : errno;
  return Outcome(name, write_error, close_error, err);
}

}  // namespace certlift
