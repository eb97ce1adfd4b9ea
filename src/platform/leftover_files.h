// The new files that a run ended without its cleanup (SIGKILL, a second
// interrupt, a power cut) left behind in the output folder, found when the
// next run begins and removed as that run exports their names. POSIX
// systems only.
#ifndef CERTLIFT_LEFTOVER_FILES_H_
#define CERTLIFT_LEFTOVER_FILES_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/new_file_name.h"

namespace certlift {

struct StopFlag;

/// Leftover new files of the folder a run writes to, by the part of the
/// output name each carries (NewFileLeaf).
struct LeftoverFiles {
  std::map<std::string, std::vector<std::string>> by_leaf;
  /// Whether the folder was listed: only then does a name missing here
  /// mean that it has no leftover.
  bool listed = false;
};

/// How LockAndFindLeftovers ended.
enum class FolderLock {
  Held,     ///< the lock is held (or the file system has no such locks)
  Stopped,  ///< the run was stopped while it waited; nothing is held
};

/// Takes the lock that every run holds on its output folder `folder` (an
/// open descriptor of it) while it writes there, exclusively, so that runs
/// in one folder take turns. When another run holds it, calls `on_wait`
/// once (when given) and waits until that run lets go, or until `stop` is
/// raised. Once held, no other run is writing there, so every new file left
/// there is a leftover: lists those that are certainly this process's
/// user's: regular files named by IsNewFileName, with one link, owned by
/// this process's user, in a folder that only that user or root may rename
/// or remove them in (its own, or root's, and either writable by no one
/// else or sticky). The lock goes when `folder` is closed. Where `found` is
/// a listing of that folder that still holds (no new file was made there
/// since), only takes the lock; else sets `found` to a new listing, or to
/// none (also where the file system takes no locks).
FolderLock LockAndFindLeftovers(int folder, LeftoverFiles* found,
                                const StopFlag* stop,
                                const std::function<void()>& on_wait);

/// Removes the leftovers of `found` that carry (the part of) the output
/// name `leaf` in
/// `folder` (each checked again as LockAndFindLeftovers checks it).
void RemoveLeftovers(int folder, const std::string& leaf, LeftoverFiles* found);

}  // namespace certlift

#endif  // CERTLIFT_LEFTOVER_FILES_H_
