// What one run writes, put in place and on stable storage: the new files
// written beside the files they replace are synced, then renamed over
// them, then their folders synced; files written in place are synced. A
// run that writes few files syncs each of them; one that writes many,
// their whole file system at once, which a stop does not wait for beyond a
// short grace: the new files it did not see on disk are removed again.
// POSIX systems only.
#ifndef CERTLIFT_OUTPUT_SYNC_H_
#define CERTLIFT_OUTPUT_SYNC_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/leftover_files.h"

namespace certlift {

struct StopFlag;

/// How long a run that was asked to stop still waits for the sync of its
/// file system, which also waits for what other programs left unwritten
/// there, in milliseconds.
constexpr int kStopGraceMs = 250;

/// Up to this many written files a run syncs each of them (several at
/// once); past it, one sync of the output folder's file system. A file's
/// own sync waits only for that file, however much another program has left
/// unwritten on the same disk; a file system's sync waits for all of it.
/// Measured with bench/sync_cost (doc/performance.md), 2 KB files on ext4:
/// quiet, the syncs of the files cost as much as one of the file system at
/// about 10 files and 10 to 20 ms more at 100; right after another program
/// wrote 300 MB, the file system's sync took 180 to 260 ms whatever the
/// count, the files' syncs 1 ms for 2 files, 20 to 30 ms for 100, as much
/// at about 1,000.
constexpr size_t kSyncEachFileLimit = 100;

/// Once a run has this many new files waiting for their names, and syncs
/// its file system, they are synced and put in place before it goes on:
/// what waits is bounded whatever the store holds (a few hundred bytes per
/// file), and a stop drops at most this many. Measured with bench/run
/// (doc/performance.md): at 100,000 entries a few syncs of the file system
/// cost no more than one.
constexpr size_t kPlaceBatchFiles = 8192;

/// How a run ended up syncing what it wrote.
enum class SyncWay {
  Nothing,     ///< nothing was written
  EachFile,    ///< each file
  FileSystem,  ///< one sync of the output folder's file system
};

/// A new content written whole into a file of its own beside the name it
/// is to take, in the working directory or in the folder a link led to.
struct StagedFile {
  /// The new file, open for writing.
  int fd = -1;
  /// The folder that holds both names, held open (O_PATH; owned here), or
  /// AT_FDCWD for the working directory.
  int folder = -100;
  /// That folder's path: empty, or ending in '/'.
  std::string folder_path;
  /// The new file's name (empty while it has none: `unnamed`), and the name
  /// it is to take, in that folder.
  std::string temp, leaf;
  /// Made without a name (O_TMPFILE): it takes `leaf` by a link made from
  /// its descriptor, so nothing but this file can take it, and a run killed
  /// before leaves nothing. Its descriptor stays open until then, or until
  /// it is given a hidden name (NameStaged).
  bool unnamed = false;
  /// The output name, for the log.
  std::string name;
  /// No file stood at `leaf`: the new file takes the name only while none
  /// does.
  bool fresh = false;
};

/// Removes the new file `file` made and closes what it holds.
void DiscardStaged(StagedFile* file);

/// Gives an unnamed staged file a hidden name (NewFileName), so that its
/// descriptor may be closed; returns 0 or errno.
int NameStaged(StagedFile* file);

/// Collects what the writes of one run need put in place and synced; all of
/// it may be called from several threads at once.
class OutputSync {
 public:
  OutputSync() = default;
  OutputSync(const OutputSync&) = delete;
  OutputSync& operator=(const OutputSync&) = delete;
  ~OutputSync();

  /// Called before each look at or write of an output file, so that the
  /// first one opens the output folder (the working directory): a file
  /// system reports to a sync only the errors since the descriptor used was
  /// opened, and every error of the run's writes is reported. It also takes
  /// the folder's lock, waiting while another run holds it, and finds the
  /// new files that runs before left behind there (LockAndFindLeftovers);
  /// the lock is held until Finish. Returns false when the run was stopped
  /// while it waited: nothing may be written then.
  bool BeforeWrite();

  /// What to call, once, when BeforeWrite waits for another run.
  void SetWaitNotice(std::function<void()> notice);

  /// Removes what runs before left behind for the output name `leaf` in
  /// the working directory.
  void RemoveLeftoversOf(const std::string& leaf);

  /// The caller's word, before a run, that no new file was made in the
  /// working directory since the last run here listed it (a caller that
  /// watches the folder): that listing, less what was removed since, then
  /// serves again. Without it, every run lists the folder anew.
  void TrustListing(bool trust);

  /// Called with the descriptor `fd` of a file written whole in place,
  /// before it is closed. `path` is where it stands; `elsewhere` when a
  /// symbolic link led to it, perhaps on another file system.
  void Written(int fd, std::string_view path, bool elsewhere);

  /// Takes the new files of one entry: they take their names together at
  /// Finish, after all of them reached the disk, or none does. A group with
  /// a file in another folder than the working directory is put in place
  /// at once; once the run syncs its file system and kPlaceBatchFiles
  /// files wait, all of them are.
  void Stage(std::vector<StagedFile> group);

  /// Whether a staged file waits to take `leaf` in the working directory.
  bool Waiting(const std::string& leaf);

  /// Puts what was staged in place now, as Finish does, keeping what
  /// failed for Finish to report.
  void PlaceStaged();

  /// Syncs what the run wrote and puts the staged files in place. A file
  /// whose new content may not have reached the disk keeps its old content
  /// (a staged file is dropped), or loses its cached pages (a file written
  /// in place), so that the next run finds it differs and writes it again.
  /// On failure sets `err` to its lines, one per line: "sync output files:
  /// reason" (of the first failure), "write NAME: reason" for a name that
  /// could not be taken.
  bool Finish(std::string* err);

  /// The output names whose new content was dropped since the last call.
  std::vector<std::string> TakeDropped();

  /// Gives the run's stop flag: once it is raised, Finish waits for the
  /// sync of the file system only kStopGraceMs more, then removes the new
  /// files that sync did not put on disk yet, entry by entry.
  void SetStop(const StopFlag* stop);

  /// The entries whose new files were removed so since the last call.
  size_t TakeAbandoned();

  /// The way Finish syncs, or synced, what was written so far.
  SyncWay Way();

  /// Whether new files may be made without a name (StagedFile::unnamed):
  /// only while the run syncs each file, whose descriptors it keeps; once
  /// it syncs its file system, they would need a hidden name anyway.
  bool KeepsDescriptors();

 private:
  struct Kept {
    int fd;
    std::string path;
    bool elsewhere;
  };
  struct Group {
    std::vector<StagedFile> files;
    bool failed = false;
    /// Not known to be on disk when the run was stopped.
    bool abandoned = false;
  };

  /// Turns to one sync of the file system: closes the kept descriptors,
  /// keeping the names of the files the file system's sync covers, and
  /// syncs now those it does not. Called with the mutex held.
  void SwitchToFileSystem(std::vector<int>* sync_now);
  /// Syncs the content of every kept and staged file; marks the groups
  /// whose files did not reach the disk. Called with the mutex held.
  void SyncContent();
  /// Renames the staged files of `groups_` over their names, then syncs
  /// the folder. Called with the mutex held.
  void Place();
  void Failed(int error);

  std::mutex mutex_;
  /// Set once BeforeWrite opened the folder, so that later calls need not
  /// lock; cleared by Finish.
  std::atomic<bool> began_{false};
  int folder_ = -1;  ///< the output folder, opened before the first write
  int folder_error_ = 0;
  LeftoverFiles leftovers_;  ///< in the output folder, found at BeforeWrite
  std::atomic<bool> any_leftovers_{false};
  bool trusted_ = false;  ///< whether leftovers_ outlives Finish (TrustListing)
  bool many_ = false;
  std::vector<Kept> kept_;         ///< files written in place, to sync each
  std::vector<Group> groups_;      ///< staged in the working directory
  std::set<std::string> waiting_;  ///< the names those take
  size_t staged_open_ = 0;         ///< staged files whose descriptor is kept
  size_t staged_ = 0;              ///< files in groups_
  /// Names of the files the file system's sync covers, each followed by a
  /// NUL, once many were written.
  std::string names_;
  int error_ = 0;      ///< the first sync failure's errno
  std::string lines_;  ///< failures of names that could not be taken
  std::vector<std::string> dropped_;
  const StopFlag* stop_ = nullptr;
  std::function<void()> on_wait_;
  size_t abandoned_ = 0;  ///< entries abandoned at a stop
  size_t written_ = 0;    ///< files written since the last Finish
};

}  // namespace certlift

#endif  // CERTLIFT_OUTPUT_SYNC_H_
