#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "disk_interface.h"

namespace certlift {

namespace {

std::string Failure(const char* op, const std::string& name, int error) {
  return std::string(op) + " " + name + ": " +
         std::generic_category().message(error);
}

/// Memory for the bytes of a store that can only be read once, taken
/// straight from the system.
struct StoreBuffer {
  StoreBuffer() = default;
  StoreBuffer(const StoreBuffer&) = delete;
  StoreBuffer& operator=(const StoreBuffer&) = delete;
  ~StoreBuffer() {
    if (data) munmap(data, capacity);
  }

  /// Makes room for at least `size` bytes, keeping the first `used`.
  /// On failure errno tells why.
  bool Grow(size_t size, size_t used) {
    const size_t kPage = size_t{64} << 10;
    size_t rounded = (size + kPage - 1) / kPage * kPage;
    if (rounded < size) {  // wrapped around: no such memory
      errno = ENOMEM;
      return false;
    }
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (data) {
      memcpy(p, data, used);
      munmap(data, capacity);
    }
    data = static_cast<char*>(p);
    capacity = rounded;
    return true;
  }

  char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
};

/// Reads from `fd` until end of file; `expected` is the length it likely
/// has. On failure errno tells why.
bool ReadAll(int fd, size_t expected, StoreBuffer* out) {
  // One byte more than expected, to see the end without growing.
  if (!out->Grow(expected + 1, 0)) return false;
  for (;;) {
    if (out->size == out->capacity && !out->Grow(2 * out->capacity, out->size))
      return false;
    ssize_t n = read(fd, out->data + out->size, out->capacity - out->size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->size += static_cast<size_t>(n);
  }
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

/// Whether a symbolic link owned by `owner` on the way to an output file
/// may be followed: when it is this process's user's own or the owner's of
/// the output folder (the working directory). Anyone else who can write a
/// folder on the way could aim it at any file.
bool MayFollow(uid_t owner) {
  if (owner == geteuid()) return true;
  struct stat folder {};
  return stat(".", &folder) == 0 && folder.st_uid == owner;
}

/// How many symbolic links the way to one output file may pass through,
/// as many as the kernel lets one path pass.
constexpr int kMaxLinks = 40;

/// Reads the target of the symbolic link held open (O_PATH) as `link`,
/// whose length lstat gave as `size`. On failure errno tells why.
bool ReadLinkTarget(int link, off_t size, std::string* target) {
  target->assign(static_cast<size_t>(size) + 1, '\0');
  for (;;) {
    ssize_t n = readlinkat(link, "", target->data(), target->size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target->size()) {
      target->resize(static_cast<size_t>(n));
      return true;
    }
    target->resize(2 * target->size());  // the link grew meanwhile
  }
}

/// Puts the names that the link target `target` is made of in front of
/// the names still to walk, `names`, which holds them last first.
void SpliceTarget(const std::string& target, std::vector<std::string>* names) {
  std::vector<std::string> parts;
  size_t start = 0;
  bool folder = false;  // whether the target names a folder
  while (start <= target.size()) {
    size_t end = std::min(target.find('/', start), target.size());
    std::string part = target.substr(start, end - start);
    folder = part.empty() || part == ".";
    if (!folder) parts.push_back(std::move(part));
    start = end + 1;
  }
  if (folder) parts.push_back(".");
  names->insert(names->end(), parts.rbegin(), parts.rend());
}

/// Opens with `flags` the file that the symbolic link `name` leads to. The
/// way is walked one name at a time, each folder held open while the next
/// name is looked up in it, and every symbolic link met (the first, one in
/// its target, one that took a folder's place) is followed only if
/// MayFollow allows it, checked and read while it is held open, so that no
/// link can be swapped in between. A file that does not exist yet is
/// created with `mode` and its path put in `created`. Returns the
/// descriptor, or -1 with `err` set.
int OpenThroughLink(const std::string& name, int flags, mode_t mode,
                    std::string* created, std::string* err) {
  std::vector<std::string> names = {name};  // still to walk, last first
  std::string folder_path;  // where `folder` is: empty, or ending in '/'
  int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int error = folder < 0 ? errno : 0;
  int links = 0;
  int fd = -1;
  while (error == 0) {
    std::string part = std::move(names.back());
    names.pop_back();
    bool last = names.empty();
    if (last) {
      fd = openat(folder, part.c_str(), flags | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) {
        fd = openat(folder, part.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                    mode);
        if (fd >= 0) *created = folder_path + part;
      }
      if (fd >= 0 || errno != ELOOP) {
        error = fd < 0 ? errno : 0;
        break;
      }
    }
    int held = openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (held < 0 || fstat(held, &st) != 0) {
      error = errno;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (!MayFollow(st.st_uid)) {
        *err = "refused file '" + name +
               "': it is a symbolic link owned by another user";
        error = -1;
      } else if (++links > kMaxLinks) {
        error = ELOOP;
      } else if (!ReadLinkTarget(held, st.st_size, &target)) {
        error = errno;
      } else {
        SpliceTarget(target, &names);
        if (!target.empty() && target[0] == '/') {
          close(folder);
          folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          folder_path = "/";
          error = folder < 0 ? errno : 0;
        }
      }
    } else if (last) {  // found a link above, and replaced since
      error = ELOOP;
    } else if (!S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
    } else {
      close(folder);
      folder = held;
      held = -1;
      folder_path += part + "/";
    }
    if (held >= 0) close(held);
  }
  if (folder >= 0) close(folder);
  if (error > 0) *err = Failure("open", name, error);
  return error == 0 ? fd : -1;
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

/// Reads the rest of `fd` into memory.
bool ReadWhole(int fd, const struct stat& st, const std::string& path,
               FileContents* contents, std::string* err) {
  // The bytes are copied, not mapped: a store that its owner rewrites or
  // truncates meanwhile must change nothing under them (a mapping would
  // show the new bytes, or fault past a new end).
  auto buffer = std::make_shared<StoreBuffer>();
  size_t expected = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  if (!ReadAll(fd, expected, buffer.get())) {
    *err = Failure("read", path, errno);
    return false;
  }
  contents->identity = {static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino)};
  contents->data = std::string_view(buffer->data, buffer->size);
  contents->owner = std::move(buffer);
  return true;
}

/// A regular store file, read with pread so that threads share the
/// descriptor without a common position.
struct PosixStoreFile : StoreFile {
  PosixStoreFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixStoreFile() override { close(fd_); }

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string* err) override {
    *got = 0;
    while (*got < size) {
      ssize_t n = pread(fd_, buf + *got, size - *got,
                        static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = Failure("read", path_, errno);
        return false;
      }
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

bool RealDiskInterface::ReadFile(const std::string& path,
                                 FileContents* contents, std::string* err) {
  int fd = -1;
  struct stat st {};
  if (!OpenForReading(path, &fd, &st, err)) return false;
  bool ok = ReadWhole(fd, st, path, contents, err);
  close(fd);
  return ok;
}

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  int fd = -1;
  struct stat st {};
  if (!OpenForReading(path, &fd, &st, err)) return nullptr;
  std::unique_ptr<StoreFile> store;
  if (S_ISREG(st.st_mode)) {
    store = std::make_unique<PosixStoreFile>(fd, path);
  } else {
    FileContents contents;
    bool ok = ReadWhole(fd, st, path, &contents, err);
    close(fd);
    if (!ok) return nullptr;
    store = StoreInMemory(std::move(contents));
  }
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
