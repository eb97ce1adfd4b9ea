// The real disk on POSIX systems. Its means, beyond what disk_interface.h
// promises on every platform:
//
// - The way to an output file, with the rules on links and other users'
//   files, is output_way's: the file is found (never made) at the end of
//   the operator's links, and the folder that holds it is held open.
// - A changed file is replaced: its new content goes into a new file made
//   with O_CREAT | O_EXCL in that folder, named ".NAME.RANDOM.tmp" (never
//   "<main>.crt" or ".key"), given the old file's mode, owner and group;
//   output_sync makes it durable, renames it over the old name and syncs
//   the folder, the files of one entry together.
// - Written in place instead, as before: a file with other hard links, one
//   whose owner or group this process cannot give to a new file, and one in
//   a folder where no file can be made while the file itself is writable.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/disk_interface.h"
#include "platform/new_file_name.h"
#include "platform/output_sync.h"
#include "platform/output_way.h"
#include "platform/system_error.h"

namespace certlift {

/// What this disk keeps of an output file from OpenOutput to Commit or
/// Abandon.
struct OutputFile::Open {
  /// The file itself: read-only when unchanged, for writing when written in
  /// place; -1 when it is replaced.
  int fd = -1;
  /// Reached through a symbolic link, so perhaps on another file system.
  bool elsewhere = false;
  /// Where the file stands: the output name, or the end of the links there.
  std::string path;
  /// The new file beside it, when it is replaced.
  bool replaced = false;
  StagedFile staged;
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

namespace {

/// The files of the entry this thread commits, until EndEntry.
thread_local std::vector<StagedFile> t_group;

/// Writes all of `data` at `offset`. Returns 0, an errno value, or
/// kShortWrite when a write stopped short without a system error.
int WriteAt(int fd, std::string_view data, uint64_t offset) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = pwrite(fd, data.data() + written, data.size() - written,
                       static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kShortWrite;
    written += static_cast<size_t>(n);
  }
  return 0;
}

/// EFBIG when a file of `size` bytes would pass the file-size limit, which
/// stops a write part-way (and ends the process by SIGXFSZ); else 0.
int SizeLimitError(size_t size) {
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

/// Why the existing file `place` (`st` tells what it is) may not take
/// `data`, as the line to log; empty when it may.
std::string Refusal(const std::string& name, const OutputPlace& place,
                    const struct stat& st, std::string_view data,
                    const FileIdentity& store) {
  if (store.Known() && static_cast<uint64_t>(st.st_dev) == store.volume &&
      static_cast<uint64_t>(st.st_ino) == store.index)
    return StoreFileRefused(name);
  if (S_ISDIR(st.st_mode))  // the open for writing would have failed
    return SystemFailure("open", name, EISDIR);
  if (!S_ISREG(st.st_mode)) return NotRegularRefused(name);
  if (!MayWriteFileOf(st.st_uid, place.elsewhere ? &place.folder_st : nullptr))
    return "refused file '" + name + "': it is a file owned by another user";
  if (st.st_size > 0 && data.empty()) return EmptyContentKept(name);
  return "";
}

/// Which step of writing a new file beside the old one failed.
enum class StageStep { Done, Create, Own, Write };

/// How a new file beside an output name gets its mode, owner and group.
struct NewFileLook {
  /// Those of the file standing at the name, or null: `mode` less the umask,
  /// and the process's own owner and group, or the folder's group where the
  /// folder hands its group down.
  const struct stat* like = nullptr;
  mode_t mode = 0644;
  /// `mode` exactly, and the process's own group whatever the folder hands
  /// down (used with no `like`).
  bool exact = false;
  /// No file stands at the name: the new file takes it only while none does.
  bool fresh = true;
  /// A fresh file may be made without a name (OutputSync::KeepsDescriptors).
  bool unnamed = false;
};

/// Writes `data` into a new file beside the file `place` leads to, looking
/// as `look` says. Fills `staged`, or returns the step that failed with
/// `error` set, having removed what it made.
StageStep StageContent(const OutputPlace& place, const std::string& name,
                       std::string_view data, const NewFileLook& look,
                       StagedFile* staged, int* error) {
  const struct stat* old = look.like;
  const mode_t mode = look.mode;
  staged->folder =
      place.folder < 0 ? AT_FDCWD : fcntl(place.folder, F_DUPFD_CLOEXEC, 0);
  staged->folder_path = place.folder_path;
  staged->leaf = place.leaf;
  staged->name = name;
  staged->fresh = look.fresh;
#ifdef O_TMPFILE
  // A new name is given by a link from the file's descriptor: no name
  // stands meanwhile that another user could swap, or a kill leave behind.
  // Where the file system or /proc refuses, a hidden name as below.
  static const bool kUnnamed = access("/proc/self/fd", X_OK) == 0;
  if (look.fresh && look.unnamed && kUnnamed &&
      place.leaf.find('/') == std::string::npos) {
    staged->fd =
        openat(staged->folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    staged->unnamed = staged->fd >= 0;
  }
#endif
  for (int tries = 0; tries < 16 && staged->fd < 0; ++tries) {
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        static_cast<uint64_t>(getpid())};
    staged->temp = NewFileName(place.leaf, random());
    staged->fd = openat(staged->folder, staged->temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        old ? 0600 : mode);
    if (staged->fd < 0 && errno != EEXIST) break;
  }
  if (staged->fd < 0) {
    *error = errno;
    if (staged->folder >= 0) close(staged->folder);
    staged->folder = -1;
    return StageStep::Create;
  }
  if (old) {
    // The owner first: giving a file away clears its set-id bits.
    struct stat made {};
    if (fstat(staged->fd, &made) != 0 ||
        ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
         fchown(staged->fd, old->st_uid, old->st_gid) != 0) ||
        fchmod(staged->fd, old->st_mode & 07777) != 0) {
      *error = errno;
      DiscardStaged(staged);
      return StageStep::Own;
    }
  } else if (look.exact) {
    static const gid_t kGroup = getegid();
    struct stat made {};
    if (fstat(staged->fd, &made) != 0 ||
        (made.st_gid != kGroup && fchown(staged->fd, -1, kGroup) != 0) ||
        fchmod(staged->fd, mode) != 0) {
      *error = errno;
      DiscardStaged(staged);
      return StageStep::Own;
    }
  }
  *error = SizeLimitError(data.size());
  if (*error == 0) *error = WriteAt(staged->fd, data, 0);
  if (*error == 0) return StageStep::Done;
  DiscardStaged(staged);
  return StageStep::Write;
}

/// Whether the existing file `st` must be written in place: replacing it
/// would cut its other hard links off, or lose an owner this process cannot
/// give a new file.
bool KeepsItsInode(const struct stat& st) {
  static const uid_t kUser = geteuid();
  return st.st_nlink > 1 || (kUser != 0 && st.st_uid != kUser);
}

/// Whether users other than the owner of the folder that holds `place` may
/// change names in it (group- or other-writable, sticky or not); so too
/// when that cannot be told.
bool OthersMayWrite(const OutputPlace& place) {
  struct stat st {};
  if (place.elsewhere)
    st = place.folder_st;
  else if ((place.folder == AT_FDCWD ? stat(".", &st)
                                     : fstat(place.folder, &st)) != 0)
    return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/// Whether the existing file `st` must be rewritten whatever it holds: a
/// guarded secret (see OpenOutput) that is not 0600 and the process's own.
bool LooksWrong(const struct stat& st, bool guarded) {
  static const uid_t kUser = geteuid();
  static const gid_t kGroup = getegid();
  return guarded && ((st.st_mode & 07777) != 0600 || st.st_uid != kUser ||
                     st.st_gid != kGroup);
}

/// Readies the existing file of `place` (`st`) to be written in place; a
/// secret first loses every permission for others.
bool ReadyInPlace(OutputPlace* place, const struct stat& st, bool secret,
                  const std::string& name, OutputFile::Open* open,
                  std::string* err) {
  if (place->readable) {
    int writable = ReopenForWriting(place->fd, st, name, place->elsewhere);
    int error = errno;
    close(place->fd);
    place->fd = writable;
    if (writable < 0) {
      *err = SystemFailure("open", name, error);
      return false;
    }
  }
  if (secret && (st.st_mode & S_IRWXO) != 0 &&
      fchmod(place->fd, st.st_mode & 07770) != 0) {
    *err = SystemFailure("open", name, errno);
    return false;
  }
  open->fd = place->fd;
  place->fd = -1;
  return true;
}

}  // namespace

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  return OpenStoreFile(path, err);
}

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess access,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  *out = OutputFile();
  out->name = name;
  out->data = data;
  if (!sync_->BeforeWrite()) {
    err->clear();
    return false;
  }
  // A new content for this name waits from an entry before: it takes the
  // name first, so that this one is compared with it.
  if (sync_->Waiting(name)) sync_->PlaceStaged();
  OutputPlace place;
  if (!FindOutput(name, &place, err)) return false;
  if (place.folder < 0) sync_->RemoveLeftoversOf(place.leaf);
  auto open = std::make_unique<OutputFile::Open>();
  open->elsewhere = place.elsewhere;
  open->path = place.folder_path + place.leaf;
  // A secret never takes over what stood at its name where others may
  // change the folder's names: any user there could have put a file of
  // any mode at it, root's own included. It is written 0600, the process's
  // own, and never in place. Elsewhere it keeps the old file's mode, less
  // every permission for others.
  const bool secret = access == FileAccess::Private;
  const bool guarded = secret && OthersMayWrite(place);
  struct stat st {};
  if (place.fd >= 0) {
    if (fstat(place.fd, &st) != 0) {
      *err = SystemFailure("open", name, errno);
      return false;
    }
    *err = Refusal(name, place, st, data, store);
    if (!err->empty()) return false;
    out->had_content = st.st_size > 0;
    if (place.readable && !LooksWrong(st, guarded) &&
        HoldsAlready(place.fd, st, data)) {
      out->unchanged = true;
      out->watched = !place.elsewhere && st.st_nlink == 1;
      open->fd = place.fd;
      place.fd = -1;
      out->open = std::move(open);
      return true;
    }
  }
  const bool exists = place.fd >= 0;
  struct stat like = st;
  if (secret) like.st_mode &= ~static_cast<mode_t>(S_IRWXO);
  NewFileLook look;
  look.like = exists && !guarded ? &like : nullptr;
  look.mode = secret ? 0600 : 0644;
  look.exact = guarded;
  look.fresh = !exists;
  look.unnamed = !exists && sync_->KeepsDescriptors();
  int error = 0;
  StageStep step =
      exists && !guarded && KeepsItsInode(st)
          ? StageStep::Own
          : StageContent(place, name, data, look, &open->staged, &error);
  if (step == StageStep::Done) {
    open->replaced = true;
    out->watched = !place.elsewhere;
  } else if (step == StageStep::Write || (step != StageStep::Done && guarded) ||
             (step == StageStep::Create &&
              (!exists || error == ENOSPC || error == EDQUOT))) {
    // A new name that cannot be made fails as its open would, and so does
    // a guarded secret's new file; a lack of space for the new content, as
    // its write.
    const bool open_failed = (step == StageStep::Create && !exists) ||
                             (guarded && step != StageStep::Write &&
                              error != ENOSPC && error != EDQUOT);
    *err = SystemFailure(open_failed ? "open" : "write", name, error);
    return false;
  } else if (!ReadyInPlace(&place, st, secret, name, open.get(), err)) {
    return false;
  } else {
    out->in_place = st.st_nlink > 1 ? "it has other hard links"
                    : step == StageStep::Own
                        ? "its owner or group cannot be given to a new file"
                        : "no new file can be made in its folder";
  }
  out->open = std::move(open);
  return true;
}

RealDiskInterface::RealDiskInterface()
    : sync_(std::make_unique<OutputSync>()) {}
RealDiskInterface::~RealDiskInterface() {
  for (StagedFile& file : t_group) DiscardStaged(&file);
  t_group.clear();
}

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (out->unchanged) {
    close(open->fd);
    return true;
  }
  if (open->replaced) {
    t_group.push_back(std::move(open->staged));
    return true;
  }
  int write_error = SizeLimitError(out->data.size());
  if (write_error == 0) write_error = WriteAt(open->fd, out->data, 0);
  if (write_error == 0 &&
      ftruncate(open->fd, static_cast<off_t>(out->data.size())) != 0)
    write_error = errno;
  if (write_error == 0) sync_->Written(open->fd, open->path, open->elsewhere);
  int close_error = close(open->fd) == 0 ? 0 : errno;
  return FileOutcome(out->name, write_error, close_error, err);
}

void RealDiskInterface::EndEntry() {
  if (t_group.empty()) return;
  std::vector<StagedFile> group = std::move(t_group);
  t_group.clear();
  sync_->Stage(std::move(group));
}

void RealDiskInterface::Abandon(OutputFile* out) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (!open) return;
  if (open->replaced) DiscardStaged(&open->staged);
  if (open->fd >= 0) close(open->fd);
}

bool RealDiskInterface::HoldsContent(const std::string& name) {
  // Stopped while waiting for the folder: nothing is written, so the name
  // is left as if it held content.
  if (!sync_->BeforeWrite()) return true;
  // A new content an entry before wrote for this name takes it first, so
  // that the name is looked at as this run left it.
  if (sync_->Waiting(name)) sync_->PlaceStaged();
  struct stat st {};
  if (stat(name.c_str(), &st) != 0)
    return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

bool RealDiskInterface::Sync(std::string* err) { return sync_->Finish(err); }

std::vector<std::string> RealDiskInterface::TakeDropped() {
  return sync_->TakeDropped();
}

void RealDiskInterface::SetStop(const StopFlag* stop) { sync_->SetStop(stop); }

void RealDiskInterface::SetWaitNotice(std::function<void()> notice) {
  sync_->SetWaitNotice(std::move(notice));
}

size_t RealDiskInterface::TakeAbandoned() { return sync_->TakeAbandoned(); }

void RealDiskInterface::TrustLeftoverListing(bool trust) {
  sync_->TrustListing(trust);
}

}  // namespace certlift
