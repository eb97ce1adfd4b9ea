// A path walked one name at a time from handles, each symbolic link judged
// on the link object that was opened, so that no name swapped between the
// check and the open can change what is reached (POSIX).
#ifndef CERTLIFT_PLATFORM_LINK_WALK_H_
#define CERTLIFT_PLATFORM_LINK_WALK_H_

#include <sys/stat.h>

#include <string>

namespace certlift {

/// Where a walk ended: what the path leads to, held by a handle that reads
/// nothing (O_PATH), and the folder and name it was reached by, so that it
/// can be opened relative to what was checked.
struct HeldPath {
  HeldPath() = default;
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
  ~HeldPath();

  /// What the path leads to.
  int object = -1;
  /// Its status, taken from `object`.
  struct stat st {};
  /// The folder that holds `name`, or -1 when the walk ended at a folder
  /// by "." or "..", or at the start ("/", ".").
  int folder = -1;
  std::string name;
  /// The last step was one of the system's own links to an open file (in
  /// /proc), which names no path: it is opened by following it.
  bool system_link = false;
};

/// Follows `path` a name at a time from handles, as the system would: each
/// name opened without following it (O_PATH | O_NOFOLLOW) relative to the
/// folder held before it; a link is read from its own handle (readlinkat)
/// and its text walked in turn. The rule on links, applied to the link
/// object held: a link that another user than root and this process's own
/// owns is followed only where what it leads to, once its text is walked,
/// has the link's owner. Returns true with `end` set; else false with
/// `refusal` set ("the link NAME belongs to another user than what it
/// leads to", NAME as it appears on the way from `path`) when the rule
/// refuses a link, or `error` set to the system's error code (ENOENT,
/// EACCES, ENOTDIR, ELOOP past 40 links, ...). Looks at names and owners
/// only, never at content.
bool WalkPath(const std::string& path, HeldPath* end, int* error,
              std::string* refusal);

/// Opens what `end` holds with `flags` (O_RDONLY and the like), relative to
/// the folder it was reached by and without following a link there, and
/// checks that the file opened is the one walked to. Returns the
/// descriptor, or -1 with errno set: ESTALE when the name leads elsewhere
/// now (it was swapped since the walk), which calls for a new walk.
int OpenHeld(const HeldPath& end, int flags);

}  // namespace certlift

#endif  // CERTLIFT_PLATFORM_LINK_WALK_H_
