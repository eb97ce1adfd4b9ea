// The way to an output file on POSIX systems, with the rules on links and
// on other users' files: where the file stands (the folder at the end of
// the operator's links, held open), and the file itself when one stands
// there. Used by the real disk (disk_interface-posix.cc).
#ifndef CERTLIFT_OUTPUT_WAY_H_
#define CERTLIFT_OUTPUT_WAY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace certlift {

/// Where an output file stands, as FindOutput found it.
struct OutputPlace {
  OutputPlace() = default;
  OutputPlace(const OutputPlace&) = delete;
  OutputPlace& operator=(const OutputPlace&) = delete;
  ~OutputPlace();

  /// The file standing there, opened for reading (or for writing only when
  /// it may not be read); -1 when no name stands there.
  int fd = -1;
  bool readable = true;
  /// A symbolic link led here; `folder` is then the folder at its end.
  bool elsewhere = false;
  /// The folder that holds the name, held open (O_PATH), or AT_FDCWD for
  /// the working directory.
  int folder = -100;  // AT_FDCWD
  /// That folder as a path: empty for the working directory, else ending
  /// in '/'.
  std::string folder_path;
  /// The file's name in that folder.
  std::string leaf;
  /// What the folder is, when a link led there (else unset).
  struct stat folder_st {};
};

/// Finds the file that the output name `name` leads to: opened for
/// reading, or for writing only when it may not be read, or none when no
/// name stands at the end of the way (`fd` -1). Symbolic links are
/// followed only when MayFollow allows it, each checked while it is held
/// open. Opens nothing that would block (a FIFO). Returns false with `err`
/// set ("open NAME: reason", or a refusal) when it cannot.
bool FindOutput(const std::string& name, OutputPlace* place, std::string* err);

/// Whether an existing file owned by `owner`, in the folder `folder` tells
/// of (null: the working directory), may be written: in a folder that others
/// than its owner may write, only this process's user's own files and the
/// folder owner's may.
bool MayWriteFileOf(uid_t owner, const struct stat* folder);

/// Opens for writing the very file that `fd` has open for reading (`st`
/// tells which), or returns -1 with errno set: through /proc, or where that
/// is not mounted by `name` again (not when `through_link`), which must
/// still lead to the same file.
int ReopenForWriting(int fd, const struct stat& st, const std::string& name,
                     bool through_link);

}  // namespace certlift

#endif  // CERTLIFT_OUTPUT_WAY_H_
