// The store file as the system opens it: read at offsets by several
// threads at once, or once in order where it is a pipe, and its state
// compared between two moments to see that it changed.
#ifndef CERTLIFT_PLATFORM_STORE_FILE_H_
#define CERTLIFT_PLATFORM_STORE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace certlift {

/// Which file a name led to, whatever its spelling: device and inode
/// number, or on Windows volume serial number and file index. All zero
/// when not known.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;

  bool Known() const { return volume != 0 || index != 0; }
  bool operator==(const FileIdentity&) const = default;
};

/// What the system tells of one file at one moment, enough to see that it
/// changed: size, times of the last change of content and of status (in
/// nanoseconds, from any start), and identity. All zero when not known.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  FileIdentity identity;

  bool operator==(const FileStamp&) const = default;
};

/// A store's state at one moment: the file that is open, and the one its
/// path names now (another one once the store was replaced).
struct StoreSnapshot {
  FileStamp open;
  FileStamp path;

  /// False for a store that has no state to compare (one read from a pipe).
  bool Known() const { return open.identity.Known(); }
  bool operator==(const StoreSnapshot&) const = default;
};

/// A store opened for reads at any offset, each on its own (several threads
/// may read at once); or, when `sequential`, read once from start to end.
struct StoreFile {
  virtual ~StoreFile() = default;
  /// Reads `size` bytes at `offset` into `buf`, or fewer where the file
  /// ends; sets `got` to the bytes read. A sequential store is read only at
  /// the offset where the last read ended, and gives what has arrived (at
  /// least a byte, waiting for it if need be; 0 only at the end). On
  /// failure sets `err` to "read PATH: reason".
  virtual bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
                      std::string* err) = 0;

  /// The store's state now; an unknown one where it cannot change (it was
  /// read whole into memory).
  virtual StoreSnapshot Snapshot() { return {}; }

  /// The file that was opened.
  FileIdentity identity;
  /// A pipe, a device or the like: its bytes can be read only once.
  bool sequential = false;
};

/// Opens the store at `path` on the real file system: for reads at
/// offsets, or sequential where it cannot be read twice (a pipe, a FIFO,
/// which is waited on until it has a writer, a device). Refuses a folder.
/// On POSIX systems, refuses a store reached through a symbolic link (the
/// path itself or a folder on the way) that another user than root and
/// this process's own owns, unless what the link leads to has the link's
/// owner; the reason names the link, and no byte is read. On Windows,
/// where making a symbolic link takes a privilege that only
/// administrators hold by default, links are followed as the system
/// does. On failure sets `err` to "open PATH: reason" or "read PATH:
/// reason" and returns null.
std::unique_ptr<StoreFile> OpenStoreFile(const std::string& path,
                                         std::string* err);

/// From now on, for this process, OpenStoreFile refuses a store that is not
/// a regular file ("read PATH: not a regular file") instead of waiting on
/// a FIFO for its writer or reading a device: for a process that must
/// never block on what stands at the store's path (certlift-watch).
void RefuseIrregularStores();

/// Whether a store file held open leaves its owner free to replace it: a
/// store renamed over one held is then freed when it is let go. POSIX file
/// systems do; on Windows an open file may stand in the way of a rename
/// over it, so none is held past its read there.
extern const bool kHeldStoresCanBeReplaced;

}  // namespace certlift

#endif  // CERTLIFT_PLATFORM_STORE_FILE_H_
