// The way to an output file: links are walked one name at a time
// (OpenThroughLink), each followed only when it belongs to this process's
// user or to the output folder's owner, and the folder at the end is held
// open, so that the file's replacement is made in the folder that was
// checked, whatever happens to the names on the way meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/output_way.h"
#include "platform/system_error.h"

namespace certlift {

OutputPlace::~OutputPlace() {
  if (fd >= 0) close(fd);
  if (folder >= 0) close(folder);
}

bool MayWriteFileOf(uid_t owner, const struct stat* folder) {
  // Nothing in this process changes its user, so it is asked once.
  static const uid_t kUser = geteuid();
  if (owner == kUser) return true;
  struct stat here {};
  if (!folder) {
    if (stat(".", &here) != 0) return false;
    folder = &here;
  }
  // In a folder only its owner can write, the owner put every file there;
  // in one others may write, anyone could have planted the file, with a
  // mode that lets them read what is written into it.
  return owner == folder->st_uid ||
         (folder->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int ReopenForWriting(int fd, const struct stat& st, const std::string& name,
                     bool through_link) {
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

/// Where a walk through links stands: the names still to walk, last first;
/// the folder reached so far, held open, and its path from the working
/// directory (empty, or ending in '/'); and how many links were passed.
struct Way {
  std::vector<std::string> names;
  int folder = -1;
  std::string folder_path;
  int links = 0;
};

/// Opens `part`, the last name of the way, in the way's folder with
/// `flags`. Returns the descriptor, or -1 with errno set (ELOOP when a link
/// stands there, ENOENT when nothing does).
int OpenAtEnd(const Way& way, const std::string& part, int flags) {
  return openat(way.folder, part.c_str(), flags | O_NOFOLLOW);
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

/// Steps from the way's folder to `part`, held open as `held` (`st` tells
/// of it): follows a link, or enters a folder. Returns 0, an errno value,
/// or -1 with `err` set.
int Step(const std::string& name, const std::string& part, bool last, int* held,
         const struct stat& st, Way* way, std::string* err) {
  if (S_ISLNK(st.st_mode)) return FollowLink(name, *held, st, way, err);
  if (last) return ELOOP;  // found a link above, and replaced since
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  close(way->folder);
  way->folder = *held;
  *held = -1;
  way->folder_path += part + "/";
  return 0;
}

/// Finds with `flags` the file that the symbolic link `name` leads to. The
/// way is walked one name at a time, each folder held open while the next
/// name is looked up in it, and every symbolic link met (the first, one in
/// its target, one that took a folder's place) is followed only if
/// MayFollow allows it, checked and read while it is held open, so that no
/// link can be swapped in between. The folder at the end stays open in
/// `place`. Returns false with `err` set when it cannot.
bool OpenThroughLink(const std::string& name, int flags, OutputPlace* place,
                     std::string* err) {
  Way way;
  way.names = {name};
  way.folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int error = way.folder < 0 ? errno : 0;
  while (error == 0) {
    std::string part = std::move(way.names.back());
    way.names.pop_back();
    bool last = way.names.empty();
    if (last) {
      place->fd = OpenAtEnd(way, part, flags);
      if (place->fd >= 0 || errno != ELOOP) {
        error = place->fd < 0 && errno != ENOENT       ? errno
                : fstat(way.folder, &place->folder_st) ? errno
                                                       : 0;
        place->leaf = part;
        break;
      }
    }
    int held =
        openat(way.folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    error = held < 0 || fstat(held, &st) != 0
                ? errno
                : Step(name, part, last, &held, st, &way, err);
    if (held >= 0) close(held);
  }
  if (error == 0) {
    place->folder = way.folder;
    place->folder_path = way.folder_path;
    return true;
  }
  if (way.folder >= 0) close(way.folder);
  if (place->fd >= 0) close(place->fd);
  place->fd = -1;
  if (error > 0) *err = SystemFailure("open", name, error);
  return false;
}

}  // namespace

bool FindOutput(const std::string& name, OutputPlace* place, std::string* err) {
  // Read-only at first, so that a file left alone is not even reported as
  // closed after writing to those who watch it (inotify's IN_CLOSE_WRITE,
  // systemd's PathChanged=); one written in place is opened again for
  // writing. Without blocking, so that a FIFO in the way does not hold the
  // export, and without following a symbolic link, which only
  // OpenThroughLink does.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  place->leaf = name;
  int& fd = place->fd;
  fd = open(name.c_str(), flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0 && errno == EACCES) {
    place->readable = false;
    fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd >= 0) return true;
  if (errno != ELOOP) {
    *err = SystemFailure("open", name, errno);
    return false;
  }
  place->elsewhere = true;
  place->readable = true;
  if (OpenThroughLink(name, flags, place, err)) return true;
  if (*err != SystemFailure("open", name, EACCES)) return false;
  place->readable = false;
  return OpenThroughLink(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC, place, err);
}

}  // namespace certlift
