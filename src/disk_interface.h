// The narrow seam through which the program reads the store and writes
// its output files, so that the logic can be tested without a disk.
#ifndef CERTLIFT_DISK_INTERFACE_H_
#define CERTLIFT_DISK_INTERFACE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

  /// The file that was opened.
  FileIdentity identity;
  /// A pipe, a device or the like: its bytes can be read only once.
  bool sequential = false;
};

/// Whether an output file holds a secret; decides the mode of a new file.
enum class FileAccess { Public, Private };

/// Reading the store and writing whole files.
struct DiskInterface {
  virtual ~DiskInterface() = default;

  /// Opens the store at `path` for reads at offsets; one that cannot be
  /// read twice (a pipe) is opened sequential. On failure sets
  /// `err` to "open PATH: reason" or "read PATH: reason" and returns null.
  virtual std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                               std::string* err) = 0;

  /// Creates `name`, or replaces the content of the existing file, with
  /// `data`. A new file gets mode 0644 (Public) or 0600 (Private), less the
  /// umask, from its creation on, and is removed again when it cannot be
  /// written whole; an existing one keeps its mode and identity, and keeps
  /// its old content when the space for the new one cannot be had.
  /// Refused, with nothing written: the file `store` (however it is
  /// reached), an existing non-empty file when `data` is empty, and a
  /// symbolic link owned neither by this process's user nor by the
  /// folder's owner. On failure sets `err` to "open NAME: reason",
  /// "write NAME: reason", "close NAME: reason", "short write",
  /// "refused file 'NAME': reason" or "kept file 'NAME': reason".
  virtual bool WriteFile(const std::string& name, std::string_view data,
                         FileAccess access, const FileIdentity& store,
                         std::string* err) = 0;
};

/// The real file system, relative paths taken against the working directory.
struct RealDiskInterface : DiskInterface {
  std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                       std::string* err) override;
  bool WriteFile(const std::string& name, std::string_view data,
                 FileAccess access, const FileIdentity& store,
                 std::string* err) override;
};

/// The failure texts of two of the refusals above, the same on every disk.
inline std::string StoreFileRefused(const std::string& name) {
  return "refused file '" + name + "': it is the store file itself";
}
inline std::string EmptyContentKept(const std::string& name) {
  return "kept file '" + name + "': the store holds no content for it";
}

}  // namespace certlift

#endif  // CERTLIFT_DISK_INTERFACE_H_
