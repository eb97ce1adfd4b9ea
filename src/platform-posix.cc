/*
 * Supplies the POSIX side of the platform calls: console output, the local time, the processor
 * count, name hashing and a memory hint. Both console writers go through one loop, which relies on
 * SIGPIPE being ignored to see a closed pipe as an error.
 */
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform.h"

namespace certlift {

namespace {

// A write may take only part of the text, so the loop goes on with what is left; errors other than
// EINTR drop the rest silently.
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
  // A reader that went away must cost us the log, not the export.
  signal(SIGPIPE, SIG_IGN);
  return isatty(STDOUT_FILENO) == 1;
}

void WriteToStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void WriteToStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

std::string LocalTimeStamp() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &local);
  return std::string(buf, n);
}

int ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell.
  return n == 0 ? 1 : static_cast<int>(n);
}

bool IsDeviceName(std::string_view) { return false; }

size_t FileNameHash(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

void AdviseLargePages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  // Only whole large pages inside the range can be given to it.
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  // Start rounds up and end rounds down: 4 MiB starting at 3 MiB leaves 4 to 6 MiB, one large
  // page.
  uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLarge - 1);
  if (begin < end)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace certlift
