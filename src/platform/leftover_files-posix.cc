#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interrupt.h"
#include "platform/leftover_files.h"

namespace certlift {

namespace {

/// How often a run that waits for another one to let go of the folder
/// looks again.
constexpr useconds_t kLockPollMicroseconds = 10000;

/// Whether files of this process's user in the folder `st` can only be
/// renamed or removed by that user or root: the folder is theirs or root's,
/// and no one else may change its names, or it is sticky.
bool OnlyOursToMove(const struct stat& st) {
  const uid_t user = geteuid();
  if (st.st_uid != user && st.st_uid != 0) return false;
  return (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 022) == 0;
}

/// Whether `name` in `folder` is a leftover this process's user may remove.
bool IsOurs(int folder, const char* name) {
  struct stat st {};
  return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

}  // namespace

FolderLock LockAndFindLeftovers(int folder, LeftoverFiles* found,
                                const StopFlag* stop,
                                const std::function<void()>& on_wait) {
  bool told = false;
  while (flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // No locks here (some network file systems): runs cannot take turns,
      // and what another run is writing cannot be told from a leftover.
      *found = {};
      return FolderLock::Held;
    }
    if (stop != nullptr && StopRequested(*stop)) return FolderLock::Stopped;
    if (!told && on_wait) on_wait();
    told = true;
    // A wait on the lock itself could not be cut short by a stop; a run
    // holds it for the few seconds it writes.
    usleep(kLockPollMicroseconds);
  }
  // A name a run made stays a leftover once that run is gone: no run makes
  // a name that stands, so a listing that holds holds what it held.
  if (found->listed) return FolderLock::Held;
  *found = {};
  struct stat st {};
  int listing = fstat(folder, &st) == 0 && OnlyOursToMove(st)
                    ? openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : -1;
  if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr) {
    std::string leaf;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' || !IsNewFileName(entry->d_name, &leaf))
        continue;
      if (IsOurs(folder, entry->d_name))
        found->by_leaf[leaf].push_back(entry->d_name);
    }
    closedir(dir);
    found->listed = true;
  } else if (listing >= 0) {
    close(listing);
  }
  return FolderLock::Held;
}

void RemoveLeftovers(int folder, const std::string& leaf,
                     LeftoverFiles* found) {
  auto it = found->by_leaf.find(std::string(NewFileLeaf(leaf)));
  if (it == found->by_leaf.end()) return;
  for (const std::string& name : it->second)
    if (IsOurs(folder, name.c_str())) unlinkat(folder, name.c_str(), 0);
  found->by_leaf.erase(it);
}

}  // namespace certlift
