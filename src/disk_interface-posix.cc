#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "disk_interface.h"

namespace certlift {

namespace {

#if defined(MAP_POPULATE)
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

std::string Failure(const char* op, const std::string& name, int error) {
  return std::string(op) + " " + name + ": " +
         std::generic_category().message(error);
}

/// Reads from `fd` until end of file, for files that cannot be mapped.
bool ReadAll(int fd, std::string* out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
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

/// Makes sure the blocks for `size` bytes exist before old content is
/// overwritten, so a full disk leaves the old file whole. Returns an errno
/// value for a lack of space, else 0 (also where the file system cannot
/// reserve ahead).
int ReserveSpace(int fd, off_t size) {
#if defined(__linux__)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT))
    return errno;
#else
  (void)fd;
  (void)size;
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

}  // namespace

bool RealDiskInterface::ReadFile(const std::string& path,
                                 FileContents* contents, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = Failure("open", path, errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *err = Failure("read", path, errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = Failure("read", path, EISDIR);
    close(fd);
    return false;
  }
  // A regular file is mapped rather than copied: the pages come straight
  // from the page cache, which saves touching a store-sized buffer. They
  // are mapped all at once up front, which costs far less than one page
  // fault for every few pages while the store is decoded.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | kPopulate, fd, 0);
    if (p != MAP_FAILED) {
      close(fd);
      contents->data = std::string_view(static_cast<const char*>(p), size);
      contents->owner = std::shared_ptr<const void>(
          p, [size](const void* q) { munmap(const_cast<void*>(q), size); });
      return true;
    }
  }
  auto buffer = std::make_shared<std::string>();
  if (!ReadAll(fd, buffer.get())) {
    *err = Failure("read", path, errno);
    close(fd);
    return false;
  }
  close(fd);
  contents->data = *buffer;
  contents->owner = std::move(buffer);
  return true;
}

bool RealDiskInterface::WriteFile(const std::string& name,
                                  std::string_view data, FileAccess access,
                                  std::string* err) {
  // The old content is not truncated on open: it is overwritten in place
  // and cut to the new length afterwards, so a lack of space found before
  // the first byte is written leaves it intact.
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  // Most names are new: a file this call creates is empty and regular, so
  // it needs neither the size check nor the cut to length. Any other case
  // (an existing file, a link, a failure) takes the general path below.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    size_t written = 0;
    int write_error = WriteAll(fd, data, &written);
    int close_error = close(fd) == 0 ? 0 : errno;
    return Outcome(name, write_error, close_error, err);
  }
  fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = Failure("open", name, errno);
    return false;
  }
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
