// What one run wrote, put on stable storage at its end, and no more: the
// files it wrote and the folders that got new names, or, when it wrote
// many files, their whole file system at once. POSIX systems only; on
// Windows each file is flushed as it is written.
#ifndef CERTLIFT_OUTPUT_SYNC_H_
#define CERTLIFT_OUTPUT_SYNC_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace certlift {

/// Up to this many written files a run syncs each of them (several at
/// once) and each folder that got a new name; past it, one sync of the
/// output folder's file system. A file's own sync waits only for that
/// file, however much another program has left unwritten on the same disk;
/// a file system's sync waits for all of it. Measured with bench/sync_cost
/// (doc/performance.md), 2 KB files on ext4: quiet, the syncs of the files
/// cost as much as one of the file system at about 10 files and 10 to 20
/// ms more at 100; right after another program wrote 300 MB, the file
/// system's sync took 180 to 260 ms whatever the count, the files' syncs
/// 1 ms for 2 files, 20 to 30 ms for 100, as much at about 1,000.
constexpr size_t kSyncEachFileLimit = 100;

/// How a run ended up syncing what it wrote.
enum class SyncWay {
  Nothing,     ///< nothing was written
  EachFile,    ///< each file and each folder that got a new name
  FileSystem,  ///< one sync of the output folder's file system
};

/// Collects what the writes of one run need synced; all of it may be
/// called from several threads at once.
class OutputSync {
 public:
  OutputSync() = default;
  OutputSync(const OutputSync&) = delete;
  OutputSync& operator=(const OutputSync&) = delete;
  ~OutputSync();

  /// Called before each write of a file's content, so that the first one
  /// opens the output folder (the working directory): a file system
  /// reports to a sync only the errors since the descriptor used was
  /// opened, and every error of the run's writes is reported.
  void BeforeWrite();

  /// Called with the descriptor `fd` of a file written whole, before it is
  /// closed. `path` is where it stands (relative to the working directory
  /// or absolute); `created` when this run gave it its name; `elsewhere`
  /// when a symbolic link led to it, perhaps on another file system.
  void Written(int fd, std::string_view path, bool created, bool elsewhere);

  /// Syncs what the run wrote. A file whose content may not have reached
  /// the disk loses its cached pages, so that the next run reads what the
  /// disk holds, finds it differs and writes it again. On failure sets
  /// `err` to "sync output files: reason" (of the first failure).
  bool Finish(std::string* err);

  /// The way Finish syncs, or synced, what was written so far.
  SyncWay Way();

 private:
  struct Kept {
    int fd;
    std::string path;
    bool elsewhere;
  };

  /// Turns to one sync of the file system: closes the kept descriptors,
  /// keeping the names of the files the file system's sync covers, and
  /// syncs now those it does not. Called with the mutex held.
  void SwitchToFileSystem(std::vector<int>* sync_now);
  void Failed(int error);

  std::mutex mutex_;
  /// Set once BeforeWrite opened the folder, so that later calls need not
  /// lock; cleared by Finish.
  std::atomic<bool> began_{false};
  int folder_ = -1;  ///< the output folder, opened before the first write
  int folder_error_ = 0;
  bool many_ = false;
  std::vector<Kept> kept_;  ///< files to sync one by one, while few
  /// Names of the files the file system's sync covers, each followed by a
  /// NUL, once many were written.
  std::string names_;
  bool new_name_here_ = false;     ///< a file got a new name in the folder
  std::set<std::string> folders_;  ///< other folders that got new names
  int error_ = 0;                  ///< the first failure's errno
  size_t written_ = 0;             ///< files written since the last Finish
};

}  // namespace certlift

#endif  // CERTLIFT_OUTPUT_SYNC_H_
