// sync_cost: what it costs to put N freshly written files of 2 KB on disk,
// each with its own fdatasync (and an fsync of the folder when they are new
// names), one after another or from 8 threads at once ("parallel"),
// against one syncfs of their file system; on a quiet file system,
// and right after another process left a few hundred MB of unwritten data
// on it, which a syncfs must write out as well and a file's own sync need
// not. The crossover of the two ways is where certlift turns from the one
// to the other (kSyncEachFileLimit).
//
//   sync_cost FOLDER [DIRTY_MB [ROUNDS [N...]]]
//
// FOLDER is on the file system to measure (it is made, filled and emptied
// again); DIRTY_MB defaults to 300, ROUNDS to 3, N to 1 2 10 50 100 400
// 1000 4000. Prints one line per N, load and way of files: the median time
// of the sync alone, in milliseconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_cost: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

double Now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) Die("write");
    done += static_cast<size_t>(n);
  }
}

/// Has a child process write `mb` MB to `path` and exit without syncing.
void LeaveDirtyData(const std::string& path, int mb) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(1);
    std::string block(1 << 20, 'd');
    for (int i = 0; i < mb; ++i) {
      block[static_cast<size_t>(i)] ^= 1;  // not all pages alike
      WriteAll(fd, block);
    }
    _exit(close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) Die("dirty writer");
}

/// Writes `n` files of 2 KB into `folder`: new names when `create`, else
/// over the files there. Returns their descriptors, still open.
std::vector<int> WriteFiles(const std::string& folder, int n, bool create,
                            int round) {
  std::vector<int> fds;
  // A renewed certificate is rarely of the very same length: the size
  // changes each round, as certlift writes it, in place and then cut.
  std::string data(2048 + static_cast<size_t>(round % 2),
                   'a' + static_cast<char>(round % 26));
  for (int i = 0; i < n; ++i) {
    std::string name = folder + "/f" + std::to_string(i);
    int fd = open(name.c_str(), create ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY,
                  0644);
    if (fd < 0) Die("open " + name);
    data[0] = static_cast<char>('A' + i % 26);
    WriteAll(fd, data);
    if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) Die("ftruncate");
    fds.push_back(fd);
  }
  return fds;
}

/// Syncs the files the one way or the other, closes them and returns the
/// time the sync took.
double Sync(const std::vector<int>& fds, const std::string& folder,
            bool each_file, bool parallel, bool created) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) Die("open " + folder);
  double start = Now();
  if (each_file) {
    // In parallel, the disk's cache flushes that the syncs ask for at
    // once are merged into one.
    const size_t threads = parallel ? std::min<size_t>(8, fds.size()) : 1;
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < fds.size();)
        if (fdatasync(fds[i]) != 0) Die("fdatasync");
    };
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (created && fsync(dir) != 0) Die("fsync folder");
  } else if (syncfs(dir) != 0) {
    Die("syncfs");
  }
  double took = Now() - start;
  for (int fd : fds) close(fd);
  close(dir);
  return took;
}

void Empty(const std::string& folder) {
  std::string command = "rm -rf '" + folder + "'";
  if (std::system(command.c_str()) != 0) Die("rm");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: sync_cost FOLDER [DIRTY_MB [ROUNDS [N...]]]\n");
    return 2;
  }
  const std::string base = argv[1];
  const int dirty_mb = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<int> counts;
  for (int i = 4; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 10, 50, 100, 400, 1000, 4000};
  if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + base);
  const std::string dirty = base + "/dirty";

  std::printf("%6s  %-9s  %-5s  %9s  %9s  %9s\n", "files", "files are", "load",
              "each ms", "parallel", "syncfs ms");
  for (int n : counts) {
    for (bool created : {true, false}) {
      for (int load = 0; load < 2; ++load) {
        std::vector<double> each, parallel, whole;
        for (int round = 0; round < rounds; ++round) {
          // Two folders of the same files, one for each way; a run over
          // existing files rewrites what the last round left.
          const std::string a = base + "/a", b = base + "/b", c = base + "/c";
          for (const std::string& folder : {a, b, c}) {
            if (created || round == 0) {
              Empty(folder);
              if (mkdir(folder.c_str(), 0755) != 0) Die("mkdir " + folder);
            }
            if (!created && round == 0) {
              for (int fd : WriteFiles(folder, n, true, 0)) close(fd);
            }
          }
          int settle = open(base.c_str(), O_RDONLY | O_DIRECTORY);
          if (settle < 0 || syncfs(settle) != 0) Die("syncfs");
          close(settle);
          if (load == 1) LeaveDirtyData(dirty, dirty_mb);
          // Each file's own sync first, which leaves the other process's
          // data unwritten for the syncfs after it.
          each.push_back(Sync(WriteFiles(a, n, created, round + 1), a, true,
                              false, created));
          parallel.push_back(Sync(WriteFiles(c, n, created, round + 1), c, true,
                                  true, created));
          whole.push_back(Sync(WriteFiles(b, n, created, round + 1), b, false,
                               false, created));
          unlink(dirty.c_str());
        }
        std::printf("%6d  %-9s  %-5s  %9.2f  %9.2f  %9.2f\n", n,
                    created ? "new" : "rewritten", load ? "dirty" : "quiet",
                    Median(each), Median(parallel), Median(whole));
        std::fflush(stdout);
      }
    }
  }
  Empty(base);
  return 0;
}
