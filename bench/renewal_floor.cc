// renewal_floor: the least a watcher can do for a renewal and still keep
// certlift-watch's promises, bar the check of the store: on each rename of
// the store into place it reads the whole store (256 KiB at a time into a
// page-aligned buffer, as the watcher's checking pass reads it), writes one
// pair of files under hidden names, syncs both (on two threads, as the
// watcher does), renames them to their names, syncs the folder, and only
// then starts the program; it holds each store it read until the next
// renewal's program has ended, as the watcher does. It takes
// certlift-watch's command line, so that renewal_bench.py times it as one
// more watcher:
//
//   renewal_floor -acme STORE -exec PROGRAM [ARGUMENT...]
//
// The program runs once at the start too, as after a watcher's first
// export. The pair's bytes are the store's last 2,000 and 300 bytes.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/aligned_buffer.h"

extern char** environ;

namespace {

constexpr size_t kPieceSize = size_t{256} << 10;

[[noreturn]] void Die(const char* what) {
  perror(what);
  exit(1);
}

/// Reads `path` whole, keeping its last `tail` bytes; leaves it open in
/// `opened`.
std::string ReadStore(const std::string& path, size_t tail,
                      certlift::AlignedBuffer* buffer, int* opened) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open store");
  *opened = fd;
  std::string last;
  for (;;) {
    ssize_t n = read(fd, buffer->data(), buffer->size());
    if (n < 0) Die("read store");
    if (n == 0) break;
    last.append(buffer->data(), static_cast<size_t>(n));
    if (last.size() > 2 * tail) last.erase(0, last.size() - tail);
  }
  if (last.size() > tail) last.erase(0, last.size() - tail);
  return last;
}

/// Writes `bytes` to the new file `name`; returns its descriptor.
int WriteNew(const char* name, const std::string& bytes) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Die("create");
  if (write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size()))
    Die("write");
  return fd;
}

/// One renewal's output: the pair written, synced, renamed, the folder
/// synced.
void Export(const std::string& tail) {
  int crt = WriteNew(".floor.crt.tmp", tail);
  int key = WriteNew(".floor.key.tmp", tail.substr(tail.size() - 300));
  std::thread other([key] {
    if (fdatasync(key) != 0) Die("fdatasync");
  });
  if (fdatasync(crt) != 0) Die("fdatasync");
  other.join();
  close(crt);
  close(key);
  if (rename(".floor.crt.tmp", "floor.crt") != 0 ||
      rename(".floor.key.tmp", "floor.key") != 0)
    Die("rename");
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) Die("fsync folder");
  close(folder);
}

/// Starts the program and waits for its end.
void RunProgram(char** argv) {
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
    Die("posix_spawnp");
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[1], "-acme") != 0 ||
      strcmp(argv[3], "-exec") != 0) {
    fprintf(stderr,
            "usage: renewal_floor -acme STORE -exec PROGRAM [ARG...]\n");
    return 2;
  }
  std::string store = argv[2];
  size_t slash = store.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : store.substr(0, slash);
  std::string name = store.substr(slash + 1);
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO) < 0)
    Die("inotify");
  certlift::AlignedBuffer buffer(kPieceSize);
  // Each store read stays open until the next renewal's program has
  // ended, as the watcher holds it: a store renamed over is freed when it
  // is let go, not in the renewal's way.
  int held;
  Export(ReadStore(store, 2000, &buffer, &held));
  RunProgram(argv + 4);
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t n = read(watch, events, sizeof events);
    if (n <= 0) Die("read events");
    bool renewed = false;
    for (char* p = events; p < events + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && name == e->name) renewed = true;
      p += sizeof(inotify_event) + e->len;
    }
    if (!renewed) continue;
    int fd;
    Export(ReadStore(store, 2000, &buffer, &fd));
    RunProgram(argv + 4);
    close(held);
    held = fd;
  }
}
