// The narrow seam through which the program reads the store and writes
// its output files, so that the logic can be tested without a disk. The
// store file itself, as the real disk opens it, is store_file.h's.
#ifndef CERTLIFT_DISK_INTERFACE_H_
#define CERTLIFT_DISK_INTERFACE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store_file.h"

namespace certlift {

struct StopFlag;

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
  /// It stands under its own name in the output folder itself, its only
  /// link, and is left alone or replaced whole: a watch on that folder sees
  /// every later change of it. False where a link leads elsewhere, where
  /// other hard links reach it, where it is written in place, and on disks
  /// that cannot tell.
  bool watched = false;
  /// Why it is written in place instead of replaced whole, as a clause
  /// ("it has other hard links"); empty when it is replaced, new or
  /// unchanged, and on disks that do not tell.
  std::string in_place;

  /// What the real disk keeps of the open file, each platform its own
  /// (the new file beside it, or the file itself); empty on other disks.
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

  /// Makes `name` ready to take `data`, doing every check that can fail
  /// before anything the name leads to changes: the new content is written
  /// whole into a new file of its own beside the file it replaces (in the
  /// folder at the end of any links), with that file's mode, owner and
  /// group, or with the mode for `access` (0644 or 0600 less the umask)
  /// where no file stands. Where the file cannot be replaced without losing
  /// what was set on it (an owner or group this process cannot give, other
  /// hard links, a folder where no file can be made), it is readied to be
  /// written in place instead. When this fails, nothing changed (a file it
  /// made is gone again). One whose content already is `data` is marked
  /// `unchanged` and is only read, never opened for writing. Refused, with
  /// nothing left open or made: the file `store` (however it is reached),
  /// an existing non-empty file when `data` is empty, anything but a
  /// regular file, and what the platform's rules on links and other users'
  /// files forbid. On failure sets `err` to "open NAME: reason", "write
  /// NAME: reason", "refused file 'NAME': reason" or "kept file 'NAME':
  /// reason"; or to nothing when the run was stopped while it waited for
  /// another run in the output folder (SetWaitNotice).
  virtual bool OpenOutput(const std::string& name, std::string_view data,
                          FileAccess access, const FileIdentity& store,
                          OutputFile* out, std::string* err) = 0;

  /// Hands over a file that OpenOutput made ready (nothing happens when it
  /// is unchanged): a new file written beside the old one takes its name at
  /// the next Sync, together with the other files committed on this thread
  /// until EndEntry, once all of them reached the disk, or none does; a file
  /// written in place is written now, cut to length and closed. On failure
  /// sets `err` as FileOutcome does.
  virtual bool Commit(OutputFile* out, std::string* err) = 0;

  /// Ends the group of files committed on this thread (one entry's).
  virtual void EndEntry() {}

  /// Closes a file that OpenOutput made ready without writing it: a new
  /// file it made is removed again (that file, not whatever took its name
  /// since), an existing one keeps its content.
  virtual void Abandon(OutputFile* out) = 0;

  /// Whether `name`, followed through links, is a regular file that holds
  /// content. Only a missing name, an empty file or a file of another kind
  /// holds none; a name that cannot be looked at counts as holding some.
  virtual bool HoldsContent(const std::string& name) = 0;

  /// Puts every file committed since the last Sync in place and on stable
  /// storage. On failure sets `err` to its lines: "sync output files:
  /// reason", or "write NAME: reason" for a name that could not be taken.
  virtual bool Sync(std::string* err) = 0;

  /// The output names whose new content a Sync dropped since the last call,
  /// so that they kept their old content.
  virtual std::vector<std::string> TakeDropped() { return {}; }

  /// Gives the run's stop flag: once it is raised, a Sync waits for no
  /// other program's unwritten data beyond a short grace, and drops the new
  /// contents it does not know to be on disk by then, entry by entry.
  virtual void SetStop(const StopFlag* stop) { (void)stop; }

  /// What to call, once per run, when the run waits for another run that
  /// writes in the output folder: runs in one folder take turns.
  virtual void SetWaitNotice(std::function<void()> notice) { (void)notice; }

  /// How many entries' new contents Syncs dropped so since the last call
  /// (their names are among TakeDropped's).
  virtual size_t TakeAbandoned() { return 0; }

  /// The caller's word, before a run, that no new file was made in the
  /// output folder since the last run listed it for what runs left behind
  /// (OutputSync::TrustListing); the disk may then list it no more.
  virtual void TrustLeftoverListing(bool trust) { (void)trust; }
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
  void EndEntry() override;
  std::vector<std::string> TakeDropped() override;
#ifndef _WIN32
  void SetStop(const StopFlag* stop) override;
  void SetWaitNotice(std::function<void()> notice) override;
  size_t TakeAbandoned() override;
  void TrustLeftoverListing(bool trust) override;
#endif

 private:
#ifndef _WIN32
  /// What the writes since the last Sync need put in place and synced.
  std::unique_ptr<OutputSync> sync_;
#else
  /// What the renames since the last Sync could not do. (Windows flushes
  /// each new file before its rename.)
  struct Failures;
  std::unique_ptr<Failures> failures_;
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

}  // namespace certlift

#endif  // CERTLIFT_DISK_INTERFACE_H_
