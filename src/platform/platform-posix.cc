#if defined(__linux__)
#include <sched.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace certlift {

namespace {

/// How long the log waits for a reader of standard output that takes
/// nothing, once; afterwards it writes only what fits at once.
constexpr int kStalledReaderMillis = 2000;

/// Where log lines go: standard output, or, when that is a pipe, FIFO or
/// terminal, a description of it of our own that never blocks. (Making
/// standard output itself non-blocking would change it for every other
/// process that shares it.)
int g_log_fd = STDOUT_FILENO;
bool g_log_socket = false;
std::atomic<bool> g_reader_stalled{false};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool SetUpConsole() {
  // A standard stream that was closed is opened on /dev/null (open takes
  // the lowest free number, which is that stream's): otherwise the next file
  // opened would get its number, and log lines would land in a key file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      open("/dev/null", O_RDWR | O_NOCTTY);
  // A reader that went away must cost us the log, not the export; and a
  // file-size limit fails the one write (EFBIG) rather than the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) == 0) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      int fd =
          open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) g_log_fd = fd;
    } else if (S_ISSOCK(st.st_mode)) {
      g_log_socket = true;
    }
  }
  return isatty(STDOUT_FILENO) == 1;
}

void ForbidCoreDumps() {
  // Not dumpable: no core file, whatever the core limit or the handler the
  // system pipes cores to, and no tracing by another process of this user.
  // The zero limit holds on where that flag is not known.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

void WriteToStdout(std::string_view text) {
  // A reader that stops reading would otherwise hold every task that logs,
  // and with them the exports: it gets one grace period to take the line.
  while (!text.empty()) {
    ssize_t n = g_log_socket ? send(STDOUT_FILENO, text.data(), text.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(g_log_fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        !g_reader_stalled.load()) {
      pollfd out{g_log_socket ? STDOUT_FILENO : g_log_fd, POLLOUT, 0};
      int ready = poll(&out, 1, kStalledReaderMillis);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready == 0) g_reader_stalled.store(true);
    }
    return;  // the rest of the line is lost
  }
}

void WriteToStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

std::string LocalTimeStamp() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &local);
  return std::string(buf, n);
}

bool IsDeviceName(std::string_view) { return false; }

size_t FileNameHash(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

int UsableCores() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores < 2) return 1;
  // "max 100000" or "QUOTA PERIOD", in the cgroup (v2) the process is in.
  // Read with the system's calls: iostreams would bring their locales into
  // the static programs.
  const int fd = open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    long long quota = 0, period = 0;
    if (got > 0 && std::sscanf(text, "%lld %lld", &quota, &period) == 2 &&
        period > 0) {
      const long long allowed = quota / period;
      if (allowed < cores) cores = static_cast<int>(allowed);
    }
  }
#endif
  return cores < 1 ? 1 : cores;
}

}  // namespace certlift
