// Telling when a store may have changed, without polling: the folder that
// holds it is watched, not the file, so that a store replaced by a rename
// over it, removed or created is seen as well as one written in place.
#ifndef CERTLIFT_STORE_WATCH_H_
#define CERTLIFT_STORE_WATCH_H_

#include <string>

namespace certlift {

/// Watches the store at one path. Where the store's folder does not exist,
/// the nearest folder above it that does is watched until the store's
/// folder appears; a folder that is removed or renamed is watched again by
/// its path.
struct StoreWatch {
  StoreWatch() = default;
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  ~StoreWatch();

  /// Starts watching the store at `path`. On failure sets `err` to
  /// "watch FOLDER: reason".
  bool Start(const std::string& path, std::string* err);

  /// A descriptor that turns readable when news is waiting; a program
  /// started does not inherit it (close-on-exec).
  int fd() const { return fd_; }

  /// Reads the news that is waiting, without blocking, and returns whether
  /// any of it may concern the store: an event for its name in its folder,
  /// its folder appearing, going or moving, or lost events. Other names in
  /// the folder (the output files, when they share it) are passed over.
  /// When `whole` is given, it is set to whether every such event told of a
  /// store that arrived whole: renamed into place.
  bool TakeNews(bool* whole = nullptr);

  /// The folder watched now: the store's, or one above it.
  const std::string& watched() const { return watched_; }

 private:
  /// Watches the store's folder, or the nearest existing folder above it.
  bool Rewatch(std::string* err);

  int fd_ = -1;
  int wd_ = -1;
  std::string folder_;  ///< the store's folder
  std::string name_;    ///< the store's name in it
  std::string watched_;
};

/// Whether no regular file stands at `path`: nothing by that name, a
/// folder on the way missing, or something else (a FIFO, a device, a
/// folder), which is never opened; sets `reason` to the system's text or
/// "not a regular file (a FIFO)" then. Other failures to look are left to
/// the export, which reports them.
bool StoreAbsent(const std::string& path, std::string* reason);

}  // namespace certlift

#endif  // CERTLIFT_STORE_WATCH_H_
