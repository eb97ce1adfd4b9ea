#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/new_file_name.h"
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

/// Syncs the content of every one of `fds`, several at once, and returns
/// each one's errno or 0. A disk merges the cache flushes that syncs ask
/// for at the same time, so that N files synced at once cost little more
/// than one, where one after another they cost N flushes.
std::vector<int> SyncAll(const std::vector<int>& fds) {
  constexpr size_t kMostAtOnce = 8;
  std::vector<int> errors(fds.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < fds.size();)
      errors[i] = SyncFile(fds[i]);
  };
  std::vector<std::thread> helpers;
  size_t threads = std::min(kMostAtOnce, fds.size());
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at once, then
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return errors;
}

/// Syncs the entries of the folder `folder` (AT_FDCWD: the working
/// directory); returns 0 or errno.
int SyncFolder(int folder) {
  int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

#if defined(__linux__)
/// Closes every descriptor but `keep`, in a child between fork and exit.
void CloseAllBut(int keep) {
  const unsigned k = static_cast<unsigned>(keep);
  if ((k == 0 || syscall(SYS_close_range, 0u, k - 1, 0u) == 0) &&
      syscall(SYS_close_range, k + 1, ~0u, 0u) == 0)
    return;
  // Kernels before 5.9: every number up to the limit, however high.
  struct rlimit limit {};
  rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  for (rlim_t other = 0; other < std::min<rlim_t>(end, 1 << 20); ++other)
    if (other != k) close(static_cast<int>(other));
}

/// The body of the child that syncs the file system of the folder `fd`:
/// it keeps no descriptor of its parent, so that it holds no folder lock
/// (the next run must find a killed run's leftovers free to remove) and
/// no end of a pipe another program waits on; returns its exit status.
int SyncInChild(int fd) {
  int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno & 0xff;
  CloseAllBut(own);
  return syncfs(own) == 0 ? 0 : errno & 0xff;
}
#endif

/// What SyncFileSystem returns when the run was stopped before its sync
/// ended.
constexpr int kStopped = -1;

/// Syncs the whole file system that holds the open folder `fd`; returns 0,
/// errno, or kStopped once `stop` was raised kStopGraceMs ago and the sync
/// has not ended. That sync waits for all that other programs left
/// unwritten there, and nothing ends it early, not even the end of the
/// process: it runs in a child process of its own, which the run leaves to
/// end by itself when it stops.
int SyncFileSystem(int fd, const StopFlag* stop) {
#if defined(__linux__)
  using Clock = std::chrono::steady_clock;
  const bool stopped = stop != nullptr && StopRequested(*stop);
  pid_t child = stopped ? -1 : fork();
  if (child == 0) _exit(SyncInChild(fd));
  if (child < 0 && !stopped) return syncfs(fd) == 0 ? 0 : errno;
  Clock::time_point give_up = Clock::time_point::max();
  if (stopped) give_up = Clock::now();
  for (int wait_us = 100;; wait_us = std::min(wait_us * 2, 5000)) {
    int status = 0;
    pid_t got = child < 0 ? 0 : waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    if (got < 0 && errno != EINTR) return syncfs(fd) == 0 ? 0 : errno;
    if (give_up == Clock::time_point::max() && stop != nullptr &&
        StopRequested(*stop))
      give_up = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    if (Clock::now() >= give_up) return kStopped;
    usleep(static_cast<useconds_t>(wait_us));
  }
#else
  (void)fd;
  (void)stop;
  sync();  // all file systems, and no error to report
  return 0;
#endif
}

/// Gives the staged file its name; returns 0 or errno. A file that found no
/// name standing takes it only while none does, so that nothing another
/// put there meanwhile is replaced.
int TakeName(const StagedFile& file) {
  const char* temp = file.temp.c_str();
  const char* leaf = file.leaf.c_str();
  if (file.unnamed) {
    // By the descriptor: a link never replaces a name that stands.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    return linkat(AT_FDCWD, self.c_str(), file.folder, leaf,
                  AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
  }
  if (!file.fresh)
    return renameat(file.folder, temp, file.folder, leaf) == 0 ? 0 : errno;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(file.folder, temp, file.folder, leaf, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // Where the file system cannot rename without replacing: a second name,
  // made only where none stands, then the first one goes.
  if (linkat(file.folder, temp, file.folder, leaf, 0) != 0) return errno;
  unlinkat(file.folder, temp, 0);
  return 0;
}

/// Closes the descriptors `file` holds.
void CloseStaged(StagedFile* file) {
  if (file->fd >= 0) close(file->fd);
  if (file->folder >= 0) close(file->folder);
  file->fd = file->folder = -1;
}

}  // namespace

int NameStaged(StagedFile* file) {
  if (!file->unnamed) return 0;
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      static_cast<uint64_t>(getpid())};
  const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
  int error = EEXIST;
  for (int tries = 0; tries < 16 && error == EEXIST; ++tries) {
    std::string temp = NewFileName(file->leaf, random());
    if (linkat(AT_FDCWD, self.c_str(), file->folder, temp.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
      file->temp = std::move(temp);
      file->unnamed = false;
      return 0;
    }
    error = errno;
  }
  return error;
}

void DiscardStaged(StagedFile* file) {
  if (file->unnamed) {  // nothing to remove: it goes with its descriptor
    CloseStaged(file);
    return;
  }
  // Only the file made here goes, not one another put in its place, where
  // it is still open to tell; one whose descriptor went (a file system's
  // sync covers it) stands in the working directory, whose files the rule
  // on other users' files lets only trusted users make.
  struct stat ours {};
  struct stat now {};
  if (file->fd < 0 || (fstat(file->fd, &ours) == 0 &&
                       fstatat(file->folder, file->temp.c_str(), &now,
                               AT_SYMLINK_NOFOLLOW) == 0 &&
                       ours.st_dev == now.st_dev && ours.st_ino == now.st_ino))
    unlinkat(file->folder, file->temp.c_str(), 0);
  CloseStaged(file);
}

OutputSync::~OutputSync() {
  for (const Kept& kept : kept_) close(kept.fd);
  for (Group& group : groups_)
    for (StagedFile& file : group.files) DiscardStaged(&file);
  if (folder_ >= 0) close(folder_);
}

bool OutputSync::BeforeWrite() {
  if (began_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(mutex_);
  if (began_.load(std::memory_order_relaxed)) return true;
  folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) folder_error_ = errno;
  if (folder_ >= 0 && LockAndFindLeftovers(folder_, &leftovers_, stop_,
                                           on_wait_) == FolderLock::Stopped) {
    close(folder_);
    folder_ = -1;
    folder_error_ = 0;
    return false;
  }
  any_leftovers_.store(!leftovers_.by_leaf.empty());
  began_.store(true, std::memory_order_release);
  return true;
}

void OutputSync::SetWaitNotice(std::function<void()> notice) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_wait_ = std::move(notice);
}

void OutputSync::TrustListing(bool trust) {
  std::lock_guard<std::mutex> hold(mutex_);
  trusted_ = trust;
  if (!trust) leftovers_ = {};
}

void OutputSync::RemoveLeftoversOf(const std::string& leaf) {
  if (!any_leftovers_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (folder_ >= 0) RemoveLeftovers(folder_, leaf, &leftovers_);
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
  // The file system's sync covers the staged files: their descriptors go,
  // once each has a name.
  for (Group& group : groups_)
    for (StagedFile& file : group.files) {
      if (int error = NameStaged(&file)) {
        Failed(error);
        group.failed = true;
        continue;
      }
      if (file.fd >= 0) close(file.fd);
      file.fd = -1;
    }
  staged_open_ = 0;
}

void OutputSync::Written(int fd, std::string_view path, bool elsewhere) {
  std::vector<int> sync_now;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++written_;
    if (!many_ && kept_.size() + staged_open_ < KeptFileLimit()) {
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

void OutputSync::Stage(std::vector<StagedFile> group) {
  const bool here = std::all_of(
      group.begin(), group.end(),
      [](const StagedFile& file) { return file.folder == AT_FDCWD; });
  std::lock_guard<std::mutex> hold(mutex_);
  written_ += group.size();
  if (here) {
    bool failed = false;
    for (StagedFile& file : group) {
      waiting_.insert(file.leaf);
      if (many_ || kept_.size() + staged_open_ >= KeptFileLimit()) {
        std::vector<int> none;
        if (!many_) SwitchToFileSystem(&none);
        for (int fd : none) close(fd);  // none: all are here
        if (int error = NameStaged(&file)) {
          Failed(error);
          failed = true;
          ++staged_open_;  // kept open until it is dropped
          continue;
        }
        close(file.fd);
        file.fd = -1;
      } else {
        ++staged_open_;
      }
    }
    staged_ += group.size();
    groups_.push_back({std::move(group)});
    groups_.back().failed = failed;
    // Put in place in batches, so that what waits stays bounded.
    if (many_ && staged_ >= kPlaceBatchFiles) {
      SyncContent();
      Place();
    }
    return;
  }
  // A link led elsewhere, perhaps to another file system: put in place
  // now, each file synced on its own.
  std::vector<Group> groups = std::move(groups_);
  std::set<std::string> waiting = std::move(waiting_);
  std::vector<Kept> kept = std::move(kept_);
  const size_t staged_open = staged_open_;
  const size_t staged = staged_;
  const bool many = many_;
  groups_.clear();
  kept_.clear();
  groups_.push_back({std::move(group)});
  many_ = false;
  SyncContent();
  Place();
  many_ = many;
  groups_ = std::move(groups);
  waiting_ = std::move(waiting);
  kept_ = std::move(kept);
  staged_open_ = staged_open;
  staged_ = staged;
}

bool OutputSync::Waiting(const std::string& leaf) {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_.count(leaf) != 0;
}

void OutputSync::SyncContent() {
  if (many_) {
    int error = folder_ < 0 ? folder_error_ : SyncFileSystem(folder_, stop_);
    if (error == 0) {
      names_.clear();  // on disk
      return;
    }
    if (error == kStopped) {
      // What is written in place reaches the disk with the sync left
      // running; the new files not known to be there go.
      for (Group& group : groups_) group.abandoned = true;
      return;
    }
    Failed(error);
    // Which files did not reach the disk is not known: none is trusted.
    for (size_t at = 0; at < names_.size(); at = names_.find('\0', at) + 1)
      DropCachedPages(names_.c_str() + at);
    names_.clear();
    for (Group& group : groups_) group.failed = true;
    return;
  }
  std::vector<int> fds;
  for (const Kept& kept : kept_) fds.push_back(kept.fd);
  for (const Group& group : groups_)
    for (const StagedFile& file : group.files) fds.push_back(file.fd);
  std::vector<int> errors = SyncAll(fds);
  size_t at = 0;
  for (; at < kept_.size(); ++at)
    if (errors[at] != 0) Failed(errors[at]);
  for (Group& group : groups_) {
    for (size_t i = 0; i < group.files.size(); ++i, ++at) {
      if (errors[at] == 0) continue;
      Failed(errors[at]);
      group.failed = true;
    }
  }
}

void OutputSync::Place() {
  std::vector<int> folders;  // those that got new names
  for (Group& group : groups_) {
    for (StagedFile& file : group.files) {
      int error = group.failed || group.abandoned ? -1 : TakeName(file);
      if (error == 0) {
        if (std::find(folders.begin(), folders.end(), file.folder) ==
            folders.end())
          folders.push_back(file.folder);
        continue;
      }
      if (error > 0) lines_ += SystemFailure("write", file.name, error) + '\n';
      dropped_.push_back(file.name);
      DiscardStaged(&file);
    }
  }
  for (int folder : folders)
    if (int error = SyncFolder(folder)) Failed(error);
  for (const Group& group : groups_) abandoned_ += group.abandoned;
  for (Group& group : groups_)
    for (StagedFile& file : group.files) CloseStaged(&file);
  groups_.clear();
  waiting_.clear();
  staged_open_ = staged_ = 0;
}

void OutputSync::PlaceStaged() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (groups_.empty()) return;
  std::vector<Kept> kept = std::move(kept_);
  kept_.clear();
  SyncContent();
  Place();
  kept_ = std::move(kept);
}

bool OutputSync::Finish(std::string* err) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!began_ && groups_.empty() && lines_.empty() && error_ == 0) return true;
  SyncContent();
  Place();
  for (const Kept& kept : kept_) close(kept.fd);
  kept_.clear();
  std::string lines = lines_;
  if (error_ != 0)
    lines = "sync output files: " + SystemReason(error_) + "\n" + lines;
  if (!lines.empty()) lines.pop_back();
  *err = lines;
  // The run may export again (the store changed under it): that export
  // starts over.
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
  if (!trusted_) leftovers_ = {};
  any_leftovers_.store(false);
  folder_error_ = error_ = 0;
  many_ = false;
  written_ = 0;
  began_.store(false, std::memory_order_release);
  names_.clear();
  lines_.clear();
  return err->empty();
}

std::vector<std::string> OutputSync::TakeDropped() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> dropped = std::move(dropped_);
  dropped_.clear();
  return dropped;
}

void OutputSync::SetStop(const StopFlag* stop) {
  std::lock_guard<std::mutex> hold(mutex_);
  stop_ = stop;
}

size_t OutputSync::TakeAbandoned() {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t abandoned = abandoned_;
  abandoned_ = 0;
  return abandoned;
}

bool OutputSync::KeepsDescriptors() {
  std::lock_guard<std::mutex> hold(mutex_);
  return !many_ && kept_.size() + staged_open_ < KeptFileLimit();
}

SyncWay OutputSync::Way() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (written_ == 0) return SyncWay::Nothing;
  return many_ ? SyncWay::FileSystem : SyncWay::EachFile;
}

}  // namespace certlift
