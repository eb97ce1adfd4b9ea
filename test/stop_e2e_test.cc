// Runs the real certlift binary on a file system of its own while another
// program leaves a lot of unwritten data there, and stops it: a stop waits
// only for what the run wrote.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "loop_disk.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Whether `name` is the hidden file of a new content (".NAME.RANDOM.tmp").
bool IsNewContent(const std::string& name) {
  return name.size() > 18 && name[0] == '.' &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

/// How many hidden files of new contents stand in `dir`.
size_t NewContents(const fs::path& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) count += IsNewContent(e->d_name);
    closedir(d);
  }
  return count;
}

/// Starts a process that makes small files in `dir` without end, a folder
/// of 5,000 at a time, the oldest folders removed past 30 (150,000 files,
/// fewer than the file system has inodes),
/// and never syncs: it leaves the file system much unwritten data, in many
/// files, which is slow to write back.
pid_t StartWriter(const fs::path& dir) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string block(8192, 'w');
  constexpr int kKept = 30;
  for (int round = 0;; ++round) {
    if (round >= kKept) {
      std::error_code ignored;
      fs::remove_all(dir / ("dirt" + std::to_string(round - kKept)), ignored);
    }
    const fs::path folder = dir / ("dirt" + std::to_string(round));
    if (mkdir(folder.c_str(), 0700) != 0) _exit(1);
    for (int i = 0; i < 5000; ++i) {
      const std::string path = (folder / std::to_string(i)).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, block.data(), block.size()) < 0) _exit(1);
      close(fd);
    }
  }
}

/// Starts certlift on `store` in `dir`, its output in the file `log`.
pid_t StartCertlift(const fs::path& dir, const fs::path& store,
                    const fs::path& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
      chdir(dir.c_str()) != 0)
    _exit(126);
  execl(g_certlift.c_str(), g_certlift.c_str(), "-acme", store.c_str(),
        static_cast<char*>(nullptr));
  _exit(127);
}

/// The certificate and key of entry `i` of the store below.
std::string Cert(int i) { return "certificate " + std::to_string(i); }
std::string Key(int i) { return "key " + std::to_string(i); }

// A stop that comes once every new content is written, when the run puts
// them on disk, ends the run soon although another program left a
// gigabyte unwritten on the same file system; the entries whose new files
// were not known to be on disk are not exported, and say so.
TEST(StopTest, AStopWaitsForNoOtherProgramsData) {
  constexpr int kEntries = 1500;
  constexpr double kLimitSeconds = 2.5;
  ScopedTempDir dir;
  LoopDisk disk(dir.path, LoopDisk::kRoomy);
  if (!disk.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << disk.failure;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i)
    entries.push_back(Entry("e" + std::to_string(i) + ".example",
                            Base64Encode(Cert(i)), Base64Encode(Key(i))));
  WriteFile(dir.path / "acme.json", Store(entries));
  const fs::path out = disk.mounted / "out";
  fs::create_directory(out);
  pid_t writer = StartWriter(disk.mounted);
  ASSERT_GT(writer, 0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const fs::path log = dir.path / "certlift.log";
  pid_t certlift = StartCertlift(out, dir.path / "acme.json", log);
  ASSERT_GT(certlift, 0);
  int status = 0;
  bool ended = false;
  while (!(ended = waitpid(certlift, &status, WNOHANG) == certlift) &&
         NewContents(out) < 2 * kEntries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Clock::time_point stopped = Clock::now();
  if (!ended) {
    kill(certlift, SIGTERM);
    waitpid(certlift, &status, 0);
  }
  double took = std::chrono::duration<double>(Clock::now() - stopped).count();
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_FALSE(ended) << "the run ended before it was stopped";
  std::cout << "stopped in " << took << " s\n";
  EXPECT_LT(took, kLimitSeconds);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  int missing = 0;
  for (int i = 0; i < kEntries; ++i) {
    std::string main = "e" + std::to_string(i) + ".example";
    bool crt = fs::exists(out / (main + ".crt"));
    bool key = fs::exists(out / (main + ".key"));
    EXPECT_EQ(crt, key) << main << ": a pair mixed";
    if (crt) {
      EXPECT_EQ(Cert(i), ReadBytes(out / (main + ".crt"))) << main;
    }
    if (key) {
      EXPECT_EQ(Key(i), ReadBytes(out / (main + ".key"))) << main;
    }
    missing += !crt && !key;
  }
  EXPECT_EQ(0u, NewContents(out));
  std::vector<std::string> fatal = LogMessages(ReadBytes(log), "FTAL");
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ("interrupted by SIGTERM: " + std::to_string(missing) + " of " +
                std::to_string(kEntries) + " entries not exported",
            fatal.back());
}

}  // namespace
}  // namespace certlift
