#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/output_sync.h"
#include "platform/system_error.h"

namespace certlift {

namespace {

/// How many written files may be kept open until the end: the limit, but
/// never more than a quarter of the descriptors this process may have, so
/// that opening the files still to write never runs short of them.
size_t KeptFileLimit() {
  static const size_t kLimit = [] {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY)
      return kSyncEachFileLimit;
    return std::min(kSyncEachFileLimit,
                    static_cast<size_t>(limit.rlim_cur / 4));
  }();
  return kLimit;
}

/// Puts the content of the open file `fd` on disk; returns 0 or errno.
/// When that fails, its cached pages are dropped: the kernel keeps pages
/// whose write-back failed as if they were on disk, and a later run would
/// compare against them, find its content there already and leave the
/// file as the disk holds it.
int SyncFile(int fd) {
  if (fdatasync(fd) == 0) return 0;
  int error = errno;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return error;
}

/// Drops the cached pages of the file at `path` (see SyncFile).
void DropCachedPages(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

/// One descriptor to sync: a written file's, or a folder's.
struct SyncJob {
  int fd;
  bool folder;
};

/// Syncs every one of `jobs`, several at once, and returns the first
/// failure's errno or 0. A disk merges the cache flushes that syncs ask
/// for at the same time, so that N files synced at once cost little more
/// than one, where one after another they cost N flushes.
int SyncAll(const std::vector<SyncJob>& jobs) {
  constexpr size_t kMostAtOnce = 8;
  std::atomic<size_t> next{0};
  std::atomic<int> first_error{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const SyncJob& job = jobs[i];
      int error =
          job.folder ? (fsync(job.fd) == 0 ? 0 : errno) : SyncFile(job.fd);
      int none = 0;
      if (error != 0) first_error.compare_exchange_strong(none, error);
    }
  };
  std::vector<std::thread> helpers;
  size_t threads = std::min(kMostAtOnce, jobs.size());
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at once, then
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return first_error.load();
}

/// Syncs the folder at `path` (its entries); returns 0 or errno.
int SyncFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

/// Syncs the whole file system that holds the open folder `fd`; returns 0
/// or errno.
int SyncFileSystem(int fd) {
#if defined(__linux__)
  return syncfs(fd) == 0 ? 0 : errno;
#else
  (void)fd;
  sync();  // all file systems, and no error to report
  return 0;
#endif
}

}  // namespace

OutputSync::~OutputSync() {
  for (const Kept& kept : kept_) close(kept.fd);
  if (folder_ >= 0) close(folder_);
}

void OutputSync::BeforeWrite() {
  if (began_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (began_.load(std::memory_order_relaxed)) return;
  folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) folder_error_ = errno;
  began_.store(true, std::memory_order_release);
}

void OutputSync::Failed(int error) {
  if (error_ == 0) error_ = error;
}

void OutputSync::SwitchToFileSystem(std::vector<int>* sync_now) {
  many_ = true;
  for (Kept& kept : kept_) {
    if (kept.elsewhere) {
      sync_now->push_back(kept.fd);
    } else {
      names_ += kept.path;
      names_ += '\0';
      close(kept.fd);
    }
  }
  kept_.clear();
  kept_.shrink_to_fit();
}

void OutputSync::Written(int fd, std::string_view path, bool created,
                         bool elsewhere) {
  std::vector<int> sync_now;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++written_;
    if (created) {
      size_t slash = path.rfind('/');
      if (!elsewhere || slash == std::string_view::npos)
        new_name_here_ = true;
      else
        folders_.emplace(slash == 0 ? path.substr(0, 1)
                                    : path.substr(0, slash));
    }
    if (!many_ && kept_.size() < KeptFileLimit()) {
      int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        kept_.push_back({copy, std::string(path), elsewhere});
        return;
      }
    }
    if (!many_) SwitchToFileSystem(&sync_now);
    // The output folder's file system is synced at the end; a file a link
    // led to may be on another one, so it is synced now.
    if (elsewhere) {
      sync_now.push_back(-1);
    } else {
      names_ += path;
      names_ += '\0';
    }
  }
  // Synced outside the lock, so that the other workers go on meanwhile.
  int error = 0;
  for (int kept : sync_now) {
    int failed = SyncFile(kept < 0 ? fd : kept);
    if (error == 0) error = failed;
    if (kept >= 0) close(kept);
  }
  if (error != 0) {
    std::lock_guard<std::mutex> hold(mutex_);
    Failed(error);
  }
}

SyncWay OutputSync::Way() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (written_ == 0) return SyncWay::Nothing;
  return many_ ? SyncWay::FileSystem : SyncWay::EachFile;
}

bool OutputSync::Finish(std::string* err) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!began_) return true;
  if (many_) {
    if (folder_ < 0) {
      Failed(folder_error_);
    } else if (int error = SyncFileSystem(folder_)) {
      Failed(error);
      // Which files did not reach the disk is not known: none is trusted.
      for (size_t at = 0; at < names_.size(); at = names_.find('\0', at) + 1)
        DropCachedPages(names_.c_str() + at);
    }
    for (const std::string& folder : folders_)
      if (int error = SyncFolder(folder)) Failed(error);
  } else {
    std::vector<SyncJob> jobs;
    for (const Kept& kept : kept_) jobs.push_back({kept.fd, false});
    if (new_name_here_) {
      if (folder_ < 0)
        Failed(folder_error_);
      else
        jobs.push_back({folder_, true});
    }
    std::vector<int> opened;
    for (const std::string& folder : folders_) {
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        Failed(errno);
      } else {
        opened.push_back(fd);
        jobs.push_back({fd, true});
      }
    }
    if (int error = SyncAll(jobs)) Failed(error);
    for (const Kept& kept : kept_) close(kept.fd);
    for (int fd : opened) close(fd);
    kept_.clear();
  }
  if (error_ != 0) *err = "sync output files: " + SystemReason(error_);
  const bool synced = error_ == 0;
  // The run may export again (the store changed under it): that export
  // starts over.
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
  folder_error_ = error_ = 0;
  many_ = new_name_here_ = false;
  written_ = 0;
  began_.store(false, std::memory_order_release);
  names_.clear();
  folders_.clear();
  return synced;
}

}  // namespace certlift
