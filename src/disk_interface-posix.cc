#include <fcntl.h>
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
#include "output_sync.h"

namespace certlift {

namespace {

std::string Failure(const char* op, const std::string& name, int error) {
  return std::string(op) + " " + name + ": " +
         std::generic_category().message(error);
}

/// Writes all of `data` at the current offset. Returns 0, an errno value,
/// or kShortWrite when a write stopped short without a system error.
int WriteAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = write(fd, data.data() + *written, data.size() - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kShortWrite;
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

/// Removes the file at `path` that this process created through `fd` and
/// could not write whole, unless something else has taken its name since.
void RemoveCreated(const std::string& path, int fd) {
  struct stat ours {};
  struct stat now {};
  if (fstat(fd, &ours) == 0 && lstat(path.c_str(), &now) == 0 &&
      ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
    unlink(path.c_str());
}

/// Makes the empty file `fd` that this process has just created at `path`
/// (the name itself, or where a link named `name` leads) ready to take
/// `data`: space for the whole content is had first, so no part of a
/// content ever stands under its final name. A file that cannot have it is
/// removed again.
bool PrepareNewFile(int fd, const std::string& name, const std::string& path,
                    std::string_view data, OutputFile* out, std::string* err) {
  // One write puts a content of a page or less into an empty file whole or
  // not at all, short of the size limit; only a longer one can stop
  // part-way and needs its space reserved. Reserving makes the file system
  // take the blocks at once instead of at write-back, which makes many
  // small files slower to make and, on a disk that discards freed blocks,
  // many times slower to remove.
  constexpr size_t kPage = 4096;
  off_t size = static_cast<off_t>(data.size());
  if (int error =
          data.size() > kPage ? ReserveSpace(fd, size) : SizeLimitError(size)) {
    RemoveCreated(path, fd);
    close(fd);
    *err = Failure("write", name, error);
    return false;
  }
  out->handle = fd;
  out->created = true;
  if (path != name) out->created_path = path;
  return true;
}

/// Whether the open regular file `fd` holds exactly `data`, as far as it
/// can be read. The size is compared first, so only a file of the same
/// length is read.
bool HoldsAlready(int fd, const struct stat& st, std::string_view data) {
  if (static_cast<uint64_t>(st.st_size) != data.size()) return false;
  // Each thread keeps its buffer, so comparing many files allocates only
  // until the largest one has been seen.
  thread_local std::string buffer;
  if (buffer.size() < data.size()) buffer.resize(data.size());
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(fd, buffer.data() + got, data.size() - got,
                      static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return memcmp(buffer.data(), data.data(), data.size()) == 0;
}

/// Whether an existing file owned by `owner` may be written. In a folder
/// that others than its owner may write, only this process's user's own
/// files and the folder owner's are: anyone else could have planted the
/// file there, with a mode that lets them read what is written into it. In
/// a folder only its owner can write, the owner put every file there.
bool MayWriteFileOf(uid_t owner) {
  // Nothing in this process changes its user, so it is asked once.
  static const uid_t kUser = geteuid();
  if (owner == kUser) return true;
  struct stat folder {};
  if (stat(".", &folder) != 0) return false;
  return owner == folder.st_uid || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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
        fd = openat(
            folder, part.c_str(),
            (flags & ~O_ACCMODE) | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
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

std::string SystemReason(long code) {
  return std::generic_category().message(static_cast<int>(code));
}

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

/// Opens for writing the very file that `fd` has open for reading (`st`
/// tells which), or returns -1 with errno set. Through /proc it reaches
/// that file whatever has happened to its name since; where /proc is not
/// mounted, `name` is opened again (not when a link led to the file) and
/// must still lead to the same file.
static int ReopenForWriting(int fd, const struct stat& st,
                            const std::string& name, bool through_link) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int writable = open(self.c_str(), O_WRONLY | O_CLOEXEC);
  if (writable >= 0 || errno != ENOENT || through_link) return writable;
  writable = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat now {};
  if (writable >= 0 && (fstat(writable, &now) != 0 || now.st_dev != st.st_dev ||
                        now.st_ino != st.st_ino)) {
    close(writable);
    errno = ESTALE;  // replaced in between
    return -1;
  }
  return writable;
}

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess access,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  *out = OutputFile();
  out->name = name;
  out->data = data;
  // Most names are there already, as regular files of this user: one open
  // that reads them for the comparison. It is a read-only open, so that a
  // file left alone is not even reported as closed after writing to those
  // who watch it (inotify's IN_CLOSE_WRITE, systemd's PathChanged=); a file
  // that will change is opened again for writing. The old content is not
  // truncated on open: it is overwritten in place and cut to the new length
  // afterwards, so a lack of space found before the first byte is written
  // leaves it intact. Opened without blocking, so that a FIFO in the way
  // does not hold the export, and without following a symbolic link, which
  // only OpenThroughLink does.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // A new file is empty and regular, and cannot be the store, so it needs
  // none of the checks below. Names come in runs of new ones (a first
  // export) or of existing ones (a re-run), so each thread first tries what
  // its last name was.
  const int create = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  thread_local bool expect_new = false;
  if (expect_new) {
    int fd = open(name.c_str(), create, mode);
    if (fd >= 0) return PrepareNewFile(fd, name, name, data, out, err);
    expect_new = false;  // the general path below tells what is there
  }
  bool readable = true;
  int fd = open(name.c_str(), flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = open(name.c_str(), create, mode);
    if (fd >= 0) {
      expect_new = true;
      return PrepareNewFile(fd, name, name, data, out, err);
    }
    if (errno != EEXIST) {
      *err = Failure("open", name, errno);
      return false;
    }
    fd = open(name.c_str(), flags | O_NOFOLLOW);  // made by another meanwhile
  }
  if (fd < 0 && errno == EACCES) {
    // A file this process may write but not read is written as it comes.
    readable = false;
    fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  }
  std::string created;
  if (fd < 0 && errno == ELOOP) {
    fd = OpenThroughLink(name, flags, mode, &created, err);
    if (fd < 0 && *err == Failure("open", name, EACCES)) {
      readable = false;
      fd = OpenThroughLink(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, mode,
                           &created, err);
    }
    if (fd < 0) return false;
    // The file may be on another file system, which a sync of the output
    // folder's does not reach.
    out->elsewhere = true;
  } else if (fd < 0) {
    *err = Failure("open", name, errno);
    return false;
  }
  if (!created.empty())
    return PrepareNewFile(fd, name, created, data, out, err);

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *err = Failure("open", name, errno);
    close(fd);
    return false;
  }
  bool refused = true;
  if (store.Known() && static_cast<uint64_t>(st.st_dev) == store.volume &&
      static_cast<uint64_t>(st.st_ino) == store.index)
    *err = StoreFileRefused(name);
  else if (S_ISDIR(st.st_mode))  // the open for writing would have failed
    *err = Failure("open", name, EISDIR);
  else if (!S_ISREG(st.st_mode))
    *err = NotRegularRefused(name);
  else if (!MayWriteFileOf(st.st_uid))
    *err = "refused file '" + name + "': it is a file owned by another user";
  else if (st.st_size > 0 && data.empty())
    *err = EmptyContentKept(name);
  else
    refused = false;
  if (refused) {
    close(fd);
    return false;
  }
  out->handle = fd;
  out->old_size = static_cast<uint64_t>(st.st_size);
  out->had_content = st.st_size > 0;
  if (readable && HoldsAlready(fd, st, data)) {
    out->unchanged = true;
    return true;
  }
  if (readable) {
    int writable = ReopenForWriting(fd, st, name, out->elsewhere);
    int error = errno;
    close(fd);
    out->handle = writable;
    if (writable < 0) {
      *err = Failure("open", name, error);
      return false;
    }
    fd = writable;
  }
  if (!data.empty()) {
    if (int error = ReserveSpace(fd, static_cast<off_t>(data.size()))) {
      *err = Failure("write", name, error);
      close(fd);
      out->handle = -1;
      return false;
    }
  }
  return true;
}

RealDiskInterface::RealDiskInterface()
    : sync_(std::make_unique<OutputSync>()) {}
RealDiskInterface::~RealDiskInterface() = default;

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  int fd = static_cast<int>(out->handle);
  out->handle = -1;
  if (out->unchanged) {
    close(fd);
    return true;
  }
  const std::string& path =
      out->created_path.empty() ? out->name : out->created_path;
  sync_->BeforeWrite();
  size_t written = 0;
  int write_error = WriteAll(fd, out->data, &written);
  if (out->created) {
    if (write_error != 0) RemoveCreated(path, fd);
  } else if (written < out->old_size &&
             ftruncate(fd, static_cast<off_t>(written)) != 0 &&
             write_error == 0) {
    // Whatever was written, no byte of the old content may remain after it.
    write_error = errno;
  }
  if (write_error == 0)
    sync_->Written(fd, path, out->created, out->elsewhere);
  int close_error = close(fd) == 0 ? 0 : errno;
  if (out->created && write_error == 0 && close_error != 0)
    unlink(path.c_str());
  return FileOutcome(out->name, write_error, close_error, err);
}

void RealDiskInterface::Abandon(OutputFile* out) {
  int fd = static_cast<int>(out->handle);
  out->handle = -1;
  if (fd < 0) return;
  if (out->created)
    RemoveCreated(out->created_path.empty() ? out->name : out->created_path,
                  fd);
  close(fd);
}

bool RealDiskInterface::Sync(std::string* err) {
  return sync_->Finish(err);
}

}  // namespace certlift
