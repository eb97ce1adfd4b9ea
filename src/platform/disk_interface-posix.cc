// The real disk on POSIX systems. Its means, beyond what disk_interface.h
// promises on every platform:
//
// - Output names are opened with O_NOFOLLOW, and a symbolic link in the way
//   is walked one name at a time (OpenThroughLink), each link followed only
//   when it belongs to this process's user or to the output folder's owner.
// - In a folder that others than its owner may write, an existing file
//   that belongs neither to this process's user nor to that folder's owner
//   is refused: the folder is the one that holds the file, at the end of
//   any links. A new file is made with O_CREAT | O_EXCL in that folder.
// - Space is reserved with fallocate where the file system can; where it
//   cannot (ext2, vfat, NFSv3), the part of a longer content beyond the old
//   size is written first, and cut off again when it does not fit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_interface.h"
#include "platform/output_sync.h"
#include "platform/system_error.h"

namespace certlift {

/// What this disk keeps of an output file from OpenOutput to Commit or
/// Abandon.
struct OutputFile::Open {
  int fd = -1;
  /// The size the file had when it was found; 0 for a file made here.
  uint64_t old_size = 0;
  /// How many bytes from the start of the new content Commit still has to
  /// write; the rest is in the file already.
  size_t pending = 0;
  /// OpenOutput made the file.
  bool created = false;
  /// OpenOutput wrote the new content's part beyond the old size.
  bool grown = false;
  /// Reached through a symbolic link, so perhaps on another file system.
  bool elsewhere = false;
  /// Where the file stands: the output name, or the end of the links there.
  std::string path;
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

namespace {

/// Writes all of `data` at `offset`, counting the bytes in `written`.
/// Returns 0, an errno value, or kShortWrite when a write stopped short
/// without a system error.
int WriteAt(int fd, std::string_view data, uint64_t offset, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = pwrite(fd, data.data() + *written, data.size() - *written,
                       static_cast<off_t>(offset + *written));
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

/// Has the file system set the blocks for `size` bytes of `fd` aside, so
/// that writing them cannot run out of space, and checks the file-size
/// limit. Returns an errno value when either falls short, else 0, with
/// `reserved` false where the file system cannot set space aside.
int ReserveSpace(int fd, off_t size, bool* reserved) {
  *reserved = false;
  // Some file systems reserve past a file-size limit, so it is checked
  // first.
  if (int error = SizeLimitError(size)) return error;
#if defined(__linux__)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
    *reserved = true;
  } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
    return errno;
  }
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

/// Writes `data` into the empty file that OpenOutput has just made, so that
/// a lack of space shows before any other file of the entry changes.
/// Returns 0 or why it could not; the caller then removes the file.
int FillNewFile(OutputFile::Open* open, std::string_view data) {
  // One write puts a content of a page or less into an empty file whole or
  // not at all, short of the size limit; a longer one has its space
  // reserved first where the file system can, so that no part of a content
  // stands under its final name. Reserving makes the file system take the
  // blocks at once instead of at write-back, which makes many small files
  // slower to make and, on a disk that discards freed blocks, many times
  // slower to remove.
  constexpr size_t kPage = 4096;
  const off_t size = static_cast<off_t>(data.size());
  bool reserved = false;
  int error = data.size() > kPage ? ReserveSpace(open->fd, size, &reserved)
                                  : SizeLimitError(size);
  size_t written = 0;
  if (error == 0) error = WriteAt(open->fd, data, 0, &written);
  open->pending = 0;
  return error;
}

/// Cuts the existing file `open` back to the size it had, dropping what was
/// written after its old content.
void CutBack(const OutputFile::Open& open) {
  // Cutting a file shorter takes no space; should it fail all the same,
  // the old content is still whole, followed by part of the new one.
  if (ftruncate(open.fd, static_cast<off_t>(open.old_size)) != 0) return;
}

/// Makes sure that the new content `data` of the existing file `open` fits
/// before a byte of the old content is overwritten. Where the file system
/// cannot reserve space, the part of a longer content beyond the old size
/// is written first: that takes the blocks it needs, and when they cannot
/// be had the file is cut back to its old size, its old content whole.
/// Returns 0, or why the content does not fit.
int MakeRoom(OutputFile::Open* open, std::string_view data) {
  open->pending = data.size();
  if (data.empty()) return 0;
  bool reserved = false;
  if (int error =
          ReserveSpace(open->fd, static_cast<off_t>(data.size()), &reserved))
    return error;
  if (reserved || data.size() <= open->old_size) return 0;
  size_t written = 0;
  int error =
      WriteAt(open->fd, data.substr(open->old_size), open->old_size, &written);
  if (error != 0) {
    CutBack(*open);
    return error;
  }
  open->grown = true;
  open->pending = open->old_size;
  return 0;
}

/// Writes what OpenOutput left of the new content `data` to write and cuts
/// the file to its length. When the write fails, a file OpenOutput made is
/// removed; an existing one that took no byte of the new content before
/// the failure keeps its old content whole, and one that took some is cut
/// after them, so that no byte of the old content stands after new ones.
/// Returns 0 or the first error.
int FinishContent(OutputFile::Open* open, std::string_view data) {
  size_t written = 0;
  int error = WriteAt(open->fd, data.substr(0, open->pending), 0, &written);
  if (open->created) {
    if (error != 0) RemoveCreated(open->path, open->fd);
    return error;
  }
  const uint64_t size_now =
      open->grown ? data.size() : std::max<uint64_t>(open->old_size, written);
  const uint64_t length = error == 0    ? data.size()
                          : written > 0 ? written
                                        : open->old_size;
  if (length < size_now &&
      ftruncate(open->fd, static_cast<off_t>(length)) != 0 && error == 0)
    error = errno;
  return error;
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

/// Whether an existing file owned by `owner` may be written, `folder`
/// telling of the folder that holds it (null: the working directory). In
/// a folder that others than its owner may write, only this process's
/// user's own files and the folder owner's are: anyone else could have
/// planted the file there, with a mode that lets them read what is written
/// into it. In a folder only its owner can write, the owner put every file
/// there.
bool MayWriteFileOf(uid_t owner, const struct stat* folder) {
  // Nothing in this process changes its user, so it is asked once.
  static const uid_t kUser = geteuid();
  if (owner == kUser) return true;
  struct stat here {};
  if (!folder) {
    if (stat(".", &here) != 0) return false;
    folder = &here;
  }
  return owner == folder->st_uid ||
         (folder->st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

/// The end of the way to an output file: the file opened there, and the
/// folder that holds it.
struct WayEnd {
  int fd = -1;
  /// The file was made there, at `path`.
  bool created = false;
  std::string path;
  /// The folder that holds the file.
  struct stat folder {};
};

/// Where a walk through links stands: the names still to walk, last first;
/// the folder held open where the next one is looked up, and its path; and
/// how many links were passed.
struct Way {
  std::vector<std::string> names;
  int folder = -1;
  std::string folder_path;  // empty, or ending in '/'
  int links = 0;
};

/// Opens `part`, the last name of the way, in the way's folder with
/// `flags`, or makes it there with `mode` where no name stands (O_EXCL),
/// setting `created`. Returns the descriptor, or -1 with errno set (ELOOP
/// when a link stands there).
int OpenAtEnd(const Way& way, const std::string& part, int flags, mode_t mode,
              bool* created) {
  int fd = openat(way.folder, part.c_str(), flags | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = openat(way.folder, part.c_str(),
              (flags & ~O_ACCMODE) | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
              mode);
  *created = fd >= 0;
  return fd;
}

/// Follows the symbolic link held open as `held` (`st` tells of it), met
/// on the way to `name`, if MayFollow allows it: the names of its target go
/// in front of those still to walk, from the root folder for an absolute
/// target. Returns 0, an errno value, or -1 with `err` set.
int FollowLink(const std::string& name, int held, const struct stat& st,
               Way* way, std::string* err) {
  if (!MayFollow(st.st_uid)) {
    *err = "refused file '" + name +
           "': it is a symbolic link owned by another user";
    return -1;
  }
  if (++way->links > kMaxLinks) return ELOOP;
  std::string target;
  if (!ReadLinkTarget(held, st.st_size, &target)) return errno;
  SpliceTarget(target, &way->names);
  if (target.empty() || target[0] != '/') return 0;
  close(way->folder);
  way->folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  way->folder_path = "/";
  return way->folder < 0 ? errno : 0;
}

/// Opens with `flags` the file that the symbolic link `name` leads to. The
/// way is walked one name at a time, each folder held open while the next
/// name is looked up in it, and every symbolic link met (the first, one in
/// its target, one that took a folder's place) is followed only if
/// MayFollow allows it, checked and read while it is held open, so that no
/// link can be swapped in between. A file that does not exist yet is made
/// there with `mode`, only where no name stands. Returns false with `err`
/// set when it cannot.
bool OpenThroughLink(const std::string& name, int flags, mode_t mode,
                     WayEnd* end, std::string* err) {
  Way way;
  way.names = {name};
  way.folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int error = way.folder < 0 ? errno : 0;
  while (error == 0) {
    std::string part = std::move(way.names.back());
    way.names.pop_back();
    bool last = way.names.empty();
    if (last) {
      end->fd = OpenAtEnd(way, part, flags, mode, &end->created);
      if (end->fd >= 0 || errno != ELOOP) {
        error = end->fd < 0                       ? errno
                : fstat(way.folder, &end->folder) ? errno
                                                  : 0;
        end->path = way.folder_path + part;
        break;
      }
    }
    int held =
        openat(way.folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (held < 0 || fstat(held, &st) != 0) {
      error = errno;
    } else if (S_ISLNK(st.st_mode)) {
      error = FollowLink(name, held, st, &way, err);
    } else if (last) {  // found a link above, and replaced since
      error = ELOOP;
    } else if (!S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
    } else {
      close(way.folder);
      way.folder = held;
      held = -1;
      way.folder_path += part + "/";
    }
    if (held >= 0) close(held);
  }
  if (way.folder >= 0) close(way.folder);
  if (error != 0 && end->fd >= 0) {
    if (end->created) RemoveCreated(end->path, end->fd);
    close(end->fd);
    end->fd = -1;
  }
  if (error > 0) *err = SystemFailure("open", name, error);
  return error == 0;
}

}  // namespace

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  return OpenStoreFile(path, err);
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

namespace {

/// An output file as found: open, made, or reached through links.
struct Found : WayEnd {
  /// Opened for reading; else for writing only (it may not be read).
  bool readable = true;
  /// A symbolic link led to it; `folder` tells of the folder that holds it.
  bool elsewhere = false;
};

/// Opens the file that `name` leads to for reading, or for writing only
/// when it may not be read, or makes it with `mode` where no name stands.
/// Returns false with `err` set when it cannot.
bool FindOutput(const std::string& name, mode_t mode, Found* found,
                std::string* err) {
  // Read-only at first, so that a file left alone is not even reported as
  // closed after writing to those who watch it (inotify's IN_CLOSE_WRITE,
  // systemd's PathChanged=); a file that will change is opened again for
  // writing. Without blocking, so that a FIFO in the way does not hold the
  // export, and without following a symbolic link, which only
  // OpenThroughLink does.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // A new file is made only where no name stands (O_EXCL, which follows no
  // link). Names come in runs of new ones (a first export) or of existing
  // ones (a re-run), so each thread first tries what its last name was.
  const int create = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  thread_local bool expect_new = false;
  found->path = name;
  int& fd = found->fd;
  if (expect_new) {
    fd = open(name.c_str(), create, mode);
    found->created = fd >= 0;
    if (fd >= 0) return true;
    expect_new = false;  // the general way below tells what is there
  }
  fd = open(name.c_str(), flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = open(name.c_str(), create, mode);
    if (fd >= 0) {
      found->created = expect_new = true;
      return true;
    }
    if (errno != EEXIST) {
      *err = SystemFailure("open", name, errno);
      return false;
    }
    fd = open(name.c_str(), flags | O_NOFOLLOW);  // made by another meanwhile
  }
  if (fd < 0 && errno == EACCES) {
    found->readable = false;
    fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd >= 0) return true;
  if (errno != ELOOP) {
    *err = SystemFailure("open", name, errno);
    return false;
  }
  found->elsewhere = true;
  if (OpenThroughLink(name, flags, mode, found, err)) return true;
  if (*err != SystemFailure("open", name, EACCES)) return false;
  found->readable = false;
  return OpenThroughLink(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, mode, found,
                         err);
}

/// Why the existing file `found` (`st` tells what it is) may not take
/// `data`, as the line to log; empty when it may.
std::string Refusal(const std::string& name, const Found& found,
                    const struct stat& st, std::string_view data,
                    const FileIdentity& store) {
  if (store.Known() && static_cast<uint64_t>(st.st_dev) == store.volume &&
      static_cast<uint64_t>(st.st_ino) == store.index)
    return StoreFileRefused(name);
  if (S_ISDIR(st.st_mode))  // the open for writing would have failed
    return SystemFailure("open", name, EISDIR);
  if (!S_ISREG(st.st_mode)) return NotRegularRefused(name);
  if (!MayWriteFileOf(st.st_uid, found.elsewhere ? &found.folder : nullptr))
    return "refused file '" + name + "': it is a file owned by another user";
  if (st.st_size > 0 && data.empty()) return EmptyContentKept(name);
  return "";
}

/// Readies the existing file `found` for `data` in `open`: compares it,
/// opens it for writing when it changes and makes room for the new
/// content. Returns false with `err` set (and the file closed) when it
/// cannot; sets `out`'s flags.
bool ReadyExisting(const Found& found, std::string_view data,
                   const FileIdentity& store, OutputFile::Open* open,
                   OutputFile* out, std::string* err) {
  const std::string& name = out->name;
  struct stat st {};
  if (fstat(open->fd, &st) != 0) {
    *err = SystemFailure("open", name, errno);
    return false;
  }
  *err = Refusal(name, found, st, data, store);
  if (!err->empty()) return false;
  open->old_size = static_cast<uint64_t>(st.st_size);
  out->had_content = st.st_size > 0;
  if (found.readable && HoldsAlready(open->fd, st, data)) {
    out->unchanged = true;
    return true;
  }
  // The old content is not truncated: it is overwritten in place and cut
  // to the new length afterwards.
  if (found.readable) {
    int writable = ReopenForWriting(open->fd, st, name, found.elsewhere);
    int error = errno;
    close(open->fd);
    open->fd = writable;
    if (writable < 0) {
      *err = SystemFailure("open", name, error);
      return false;
    }
  }
  if (int error = MakeRoom(open, data)) {
    *err = SystemFailure("write", name, error);
    return false;
  }
  return true;
}

}  // namespace

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess access,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  *out = OutputFile();
  out->name = name;
  out->data = data;
  // Some content is written here already (a new file's, the part of a
  // longer one beyond the old end).
  sync_->BeforeWrite();
  Found found;
  if (!FindOutput(name, access == FileAccess::Private ? 0600 : 0644, &found,
                  err))
    return false;
  auto open = std::make_unique<OutputFile::Open>();
  open->fd = found.fd;
  open->created = found.created;
  open->elsewhere = found.elsewhere;
  open->path = std::move(found.path);
  if (open->created) {
    // Empty and regular, and not the store: none of the checks applies.
    if (int error = FillNewFile(open.get(), data)) {
      RemoveCreated(open->path, open->fd);
      close(open->fd);
      *err = SystemFailure("write", name, error);
      return false;
    }
  } else if (!ReadyExisting(found, data, store, open.get(), out, err)) {
    if (open->fd >= 0) close(open->fd);
    return false;
  }
  out->open = std::move(open);
  return true;
}

RealDiskInterface::RealDiskInterface()
    : sync_(std::make_unique<OutputSync>()) {}
RealDiskInterface::~RealDiskInterface() = default;

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (out->unchanged) {
    close(open->fd);
    return true;
  }
  int write_error = FinishContent(open.get(), out->data);
  if (write_error == 0)
    sync_->Written(open->fd, open->path, open->created, open->elsewhere);
  int close_error = close(open->fd) == 0 ? 0 : errno;
  if (open->created && write_error == 0 && close_error != 0)
    unlink(open->path.c_str());
  return FileOutcome(out->name, write_error, close_error, err);
}

void RealDiskInterface::Abandon(OutputFile* out) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (!open) return;
  if (open->created)
    RemoveCreated(open->path, open->fd);
  else if (open->grown)  // the part written ahead goes again
    CutBack(*open);
  close(open->fd);
}

bool RealDiskInterface::HoldsContent(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0)
    return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

bool RealDiskInterface::Sync(std::string* err) { return sync_->Finish(err); }

}  // namespace certlift
