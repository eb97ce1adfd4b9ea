#include <fcntl.h>
#include <sys/mman.h>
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

/// Makes sure the new content can be written whole before old content is
/// overwritten, so that a full disk or a file-size limit leaves the old
/// file whole. Returns an errno value when it cannot, else 0 (also where the
/// file system cannot reserve ahead).
int ReserveSpace(int fd, off_t size) {
  // Some file systems reserve past a file-size limit, which then stops the
  // write part-way.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur)
    return EFBIG;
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
  if (S_ISREG(st.st_mode)) return std::make_unique<PosixStoreFile>(fd, path);
  FileContents contents;
  bool ok = ReadWhole(fd, st, path, &contents, err);
  close(fd);
  if (!ok) return nullptr;
  return StoreInMemory(std::move(contents));
}

bool RealDiskInterface::WriteFile(const std::string& name,
                                  std::string_view data, FileAccess access,
                                  std::string* err) {
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  // Most names are new: a file this call creates is empty and regular, so
  // it needs neither the size check nor the cut to length. Any other case
  // (an existing file, a link, a FIFO, a failure) takes the general path.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    size_t written = 0;
    int write_error = WriteAll(fd, data, &written);
    int close_error = close(fd) == 0 ? 0 : errno;
    return Outcome(name, write_error, close_error, err);
  }
  // The old content is not truncated on open: it is overwritten in place
  // and cut to the new length afterwards, so a lack of space found before
  // the first byte is written leaves it intact.
  // Opened without blocking, so that a FIFO in the way that nobody reads
  // fails to open instead of holding the export forever.
  fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = Failure("open", name, errno);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0 && !data.empty()) {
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
