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

/// Whether an output file holds a secret; decides the mode of a new file.
enum class FileAccess { Public, Private };

/// An output file that OpenOutput made ready to take its new content, until
/// Commit or Abandon closes it.
struct OutputFile {
  OutputFile();
  ~OutputFile();
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;

  std::string name;
  /// The new content; must stay unchanged until Commit or Abandon.
  std::string_view data;
  /// The file held content before (it existed and was not empty).
  bool had_content = false;
  /// Its content already is `data`: Commit leaves it alone.
  bool unchanged = false;

  /// What the real disk keeps of the open file, each platform its own
  /// (handle, old size, whether it made the file); empty on other disks.
  struct Open;
  std::unique_ptr<Open> open;
};

/// Reading the store and writing whole files. What every platform's real
/// disk promises is said here; how each keeps it is said in its own file.
struct DiskInterface {
  virtual ~DiskInterface() = default;

  /// Opens the store at `path` for reads at offsets; one that cannot be
  /// read twice (a pipe) is opened sequential. On failure sets
  /// `err` to "open PATH: reason" or "read PATH: reason" and returns null.
  virtual std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                               std::string* err) = 0;

  /// Makes `name` ready to take `data`, in place of its content or as a
  /// new file, doing every check that can fail, and making sure of the
  /// space for `data`, before a byte of an existing content is
  /// overwritten: when it fails, the file keeps its old content whole (a
  /// file it made is gone again). A new file is made only where no file
  /// stands, never through a name another could slip in meanwhile; it
  /// gets the mode for `access` (0644 or 0600 less the umask) where files
  /// have modes. An existing file keeps its mode, owner and identity; one
  /// whose content already is `data` is marked `unchanged` and is only
  /// read, never opened for writing. Refused, with nothing left open or
  /// made: the file `store` (however it is reached), an existing non-empty
  /// file when `data` is empty, anything but a regular file, and what the
  /// platform's rules on links and other users' files forbid. On failure
  /// sets `err` to "open NAME: reason", "write NAME: reason" (no space),
  /// "refused file 'NAME': reason" or "kept file 'NAME': reason".
  virtual bool OpenOutput(const std::string& name, std::string_view data,
                          FileAccess access, const FileIdentity& store,
                          OutputFile* out, std::string* err) = 0;

  /// Writes the content of a file that OpenOutput made ready (nothing when
  /// it is unchanged), cuts it to length and closes it. When the write
  /// fails before a byte of the new content reached the old, the old
  /// content stays whole; a file that OpenOutput made and that cannot be
  /// written whole is removed. On failure sets `err` as FileOutcome does.
  virtual bool Commit(OutputFile* out, std::string* err) = 0;

  /// Closes a file that OpenOutput made ready without writing it: a file
  /// it made is removed again (that file, not whatever took its name
  /// since), an existing one keeps its old content.
  virtual void Abandon(OutputFile* out) = 0;

  /// Whether `name`, followed through links, is a regular file that holds
  /// content. Only a missing name, an empty file or a file of another kind
  /// holds none; a name that cannot be looked at counts as holding some.
  virtual bool HoldsContent(const std::string& name) = 0;

  /// Puts every file written since the last Sync, and the folder entries
  /// of those created, on stable storage. On failure sets `err` to "sync
  /// output files: reason".
  virtual bool Sync(std::string* err) = 0;
};

class OutputSync;

/// The real file system, relative paths taken against the working directory.
struct RealDiskInterface : DiskInterface {
  RealDiskInterface();
  ~RealDiskInterface() override;
  std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                       std::string* err) override;
  bool OpenOutput(const std::string& name, std::string_view data,
                  FileAccess access, const FileIdentity& store, OutputFile* out,
                  std::string* err) override;
  bool Commit(OutputFile* out, std::string* err) override;
  void Abandon(OutputFile* out) override;
  bool HoldsContent(const std::string& name) override;
  bool Sync(std::string* err) override;

#ifndef _WIN32
 private:
  /// What the writes since the last Sync need synced. (Windows flushes
  /// each file as it is written.)
  std::unique_ptr<OutputSync> sync_;
#endif
};

/// The failure texts of three of the refusals above, the same on every disk.
inline std::string StoreFileRefused(const std::string& name) {
  return "refused file '" + name + "': it is the store file itself";
}
inline std::string EmptyContentKept(const std::string& name) {
  return "kept file '" + name + "': the store holds no content for it";
}
inline std::string NotRegularRefused(const std::string& name) {
  return "refused file '" + name + "': it is not a regular file";
}

/// A write that stopped short without a system error, in FileOutcome.
constexpr long kShortWrite = -1;

/// Turns the results of writing and closing `name` (0, a system error code
/// or kShortWrite) into a disk's result and failure text: "write NAME:
/// reason", "close NAME: reason" or "short write"; the write's failure wins
/// over the close's.
bool FileOutcome(const std::string& name, long write_error, long close_error,
                 std::string* err);

/// The text of the system error `code` (errno, or GetLastError's value),
/// as each system's disk gives it.
std::string SystemReason(long code);

}  // namespace certlift

#endif  // CERTLIFT_DISK_INTERFACE_H_
