// io_floor: the least work an export of a store can do. A server holds the
// decoded bytes of every output file in memory, then on each request only
// creates and writes those files into a given directory: same names, same
// modes, same order and the same number of worker threads as certlift.
// A client process asks for one such pass and waits for it, so that a
// timer around the client sees nothing but process start and the writes.
//
// A refresh pass is the least a re-run over a folder that already holds
// an export can do: it reads the store (as a run must before it writes
// anything), then reads every output file that exists and writes only the
// files whose bytes differ from those it holds. With --sync a pass ends
// with one syncfs() of the directory's file system (a refresh pass that
// wrote nothing syncs nothing), so that the files are on disk when the
// client returns. With --whole as well, a write pass does the least that
// files replaced whole can do: each file written under a hidden name of
// its own, one syncfs() once all are written, each renamed to its name
// (only where none stands), and the directory synced.
//
//   io_floor serve STORE CONTROL_DIR [THREADS]   (prints "ready" when set)
//   io_floor write [--sync [--whole]] CONTROL_DIR TARGET_DIR
//   io_floor refresh [--sync] CONTROL_DIR TARGET_DIR
//   io_floor quit CONTROL_DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "export/export.h"
#include "export/run.h"
#include "store/acme.h"
#include "store/base64.h"
#include "store_decode.h"

namespace {

struct OutputFile {
  std::string name;
  std::string bytes;
  mode_t mode;
};

bool ReadAll(int fd, std::string* out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Load(const char* path, std::vector<OutputFile>* files) {
  std::string content;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  bool read = fd >= 0 && ReadAll(fd, &content);
  if (fd >= 0) close(fd);
  if (!read) {
    std::fprintf(stderr, "read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  certlift::ACME acme;
  std::deque<std::string> arena;
  std::string err;
  if (!certlift::DecodeStore(content, &acme, &arena, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  for (const certlift::Certificate& c : acme.Myresolver.Certificates) {
    std::string main(c.Domain.Main);
    if (!certlift::IsPlainFileName(main)) continue;
    OutputFile crt{main + ".crt", {}, 0644};
    OutputFile key{main + ".key", {}, 0600};
    if (certlift::Base64Decode(c.Certificate, &crt.bytes, &err))
      files->push_back(std::move(crt));
    if (certlift::Base64Decode(c.Key, &key.bytes, &err))
      files->push_back(std::move(key));
  }
  return true;
}

/// The hidden name `f` is written under before it takes its own.
std::string HiddenName(const OutputFile& f) { return "." + f.name + ".tmp"; }

/// Creates (or truncates) and writes `f` in `dirfd`, under HiddenName when
/// `hidden` (a new file then); false on failure.
bool WriteOne(int dirfd, const OutputFile& f, bool hidden) {
  int fd = hidden ? openat(dirfd, HiddenName(f).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode)
                  : openat(dirfd, f.name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
  bool ok = fd >= 0 && WriteAll(fd, f.bytes.data(), f.bytes.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  return ok;
}

/// Whether `f` exists in `dirfd` with exactly its bytes; `buf` is scratch
/// space at least one byte longer than the file.
bool SameFile(int dirfd, const OutputFile& f, std::string* buf) {
  int fd = openat(dirfd, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same =
      fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == f.bytes.size();
  size_t got = 0;
  while (same && got <= f.bytes.size()) {
    ssize_t n = read(fd, buf->data() + got, buf->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return same && got == f.bytes.size() &&
         std::memcmp(buf->data(), f.bytes.data(), got) == 0;
}

struct Pass {
  bool refresh = false;  // read the store and skip files already equal
  bool sync = false;     // syncfs() after writing
  bool whole = false;    // hidden names, syncfs, renames, directory sync
  std::string dir;
};

struct Server {
  std::string store;
  std::vector<OutputFile> files;
  int threads = 1;
  /// Scratch space allocated and touched once, so that no pass pays for
  /// fresh memory: the store's read buffer and one file buffer per worker.
  std::string store_buf;
  std::vector<std::string> file_bufs;
};

/// Reads the whole store through one buffer; false on failure.
bool ReadStore(Server* server) {
  int fd = open(server->store.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, server->store_buf.data(), server->store_buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
  }
  close(fd);
  return ok;
}

/// Runs one pass into `pass.dir` with the server's threads; returns the
/// number of files that failed and sets `written`.
long RunPass(Server* server, const Pass& pass, long* written) {
  *written = 0;
  const std::vector<OutputFile>& files = server->files;
  int dirfd = open(pass.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return static_cast<long>(files.size());
  if (pass.refresh && !ReadStore(server)) {
    close(dirfd);
    return static_cast<long>(files.size());
  }
  std::atomic<size_t> next{0};
  std::atomic<long> failed{0};
  std::atomic<long> wrote{0};
  auto work = [&](std::string* buf) {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const OutputFile& f = files[i];
      if (pass.refresh && SameFile(dirfd, f, buf)) continue;
      if (WriteOne(dirfd, f, pass.whole)) {
        wrote.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
    }
  };
  auto name = [&](std::string*) {
    for (size_t i; (i = next.fetch_add(1)) < files.size();)
      if (renameat2(dirfd, HiddenName(files[i]).c_str(), dirfd,
                    files[i].name.c_str(), RENAME_NOREPLACE) != 0)
        failed.fetch_add(1);
  };
  auto in_pool = [&](auto job) {
    std::vector<std::thread> pool;
    for (int t = 0; t < server->threads; ++t)
      pool.emplace_back(job, &server->file_bufs[static_cast<size_t>(t)]);
    for (std::thread& t : pool) t.join();
  };
  in_pool(work);
  *written = wrote.load();
  if (pass.sync && *written > 0 && syncfs(dirfd) != 0) failed.fetch_add(1);
  if (pass.whole) {
    next = 0;
    in_pool(name);
    if (fsync(dirfd) != 0) failed.fetch_add(1);
  }
  close(dirfd);
  return failed.load();
}

int Serve(const char* store, const std::string& control, int threads) {
  Server server;
  server.store = store;
  server.threads = threads;
  if (!Load(store, &server.files)) return 1;
  size_t largest = 0;
  for (const OutputFile& f : server.files)
    largest = std::max(largest, f.bytes.size());
  server.store_buf.assign(size_t{1} << 20, '\0');
  server.file_bufs.assign(static_cast<size_t>(threads),
                          std::string(largest + 1, '\0'));
  std::string request = control + "/request";
  std::string reply = control + "/reply";
  unlink(request.c_str());
  unlink(reply.c_str());
  if (mkfifo(request.c_str(), 0600) != 0 || mkfifo(reply.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  std::printf("ready %zu files, %d threads\n", server.files.size(), threads);
  std::fflush(stdout);
  for (;;) {
    int in = open(request.c_str(), O_RDONLY);
    std::string line;
    if (in < 0 || !ReadAll(in, &line)) return 1;
    close(in);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // "quit", or "write|refresh 0|1 DIR".
    bool quit = line == "quit";
    std::string answer = "quit\n";
    if (!quit) {
      Pass pass;
      pass.refresh = line.rfind("refresh ", 0) == 0;
      size_t at = line.find(' ');
      pass.sync =
          at != std::string::npos && (line.compare(at + 1, 2, "1 ") == 0 ||
                                      line.compare(at + 1, 2, "2 ") == 0);
      pass.whole = pass.sync && !pass.refresh && line[at + 1] == '2';
      pass.dir = at == std::string::npos ? "" : line.substr(at + 3);
      long written = 0;
      long failed = RunPass(&server, pass, &written);
      answer = failed == 0 ? "ok " + std::to_string(written) + "\n"
                           : "failed " + std::to_string(failed) + "\n";
    }
    int out = open(reply.c_str(), O_WRONLY);
    if (out < 0) return 1;
    WriteAll(out, answer.data(), answer.size());
    close(out);
    if (quit) return 0;
  }
}

int Ask(const std::string& control, const std::string& what) {
  int out = open((control + "/request").c_str(), O_WRONLY);
  if (out < 0) {
    std::perror("request");
    return 1;
  }
  std::string line = what + "\n";
  bool sent = WriteAll(out, line.data(), line.size());
  close(out);
  int in = open((control + "/reply").c_str(), O_RDONLY);
  std::string answer;
  if (!sent || in < 0 || !ReadAll(in, &answer)) {
    std::perror("reply");
    return 1;
  }
  close(in);
  if (answer.rfind("ok ", 0) == 0 || answer == "quit\n") return 0;
  std::fprintf(stderr, "io_floor: %s", answer.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && (argc == 4 || argc == 5)) {
    int threads =
        argc == 5 ? std::atoi(argv[4]) : certlift::DefaultWorkerCount();
    return Serve(argv[2], argv[3], threads < 1 ? 1 : threads);
  }
  if (cmd == "write" || cmd == "refresh") {
    bool sync = argc > 2 && std::strcmp(argv[2], "--sync") == 0;
    bool whole = sync && argc > 3 && std::strcmp(argv[3], "--whole") == 0;
    if (argc == 4 + (sync ? 1 : 0) + (whole ? 1 : 0)) {
      char* dir = realpath(argv[argc - 1], nullptr);
      if (dir == nullptr) {
        std::perror(argv[argc - 1]);
        return 1;
      }
      std::string target = dir;
      std::free(dir);
      return Ask(argv[argc - 2], cmd +
                                     (whole  ? " 2 "
                                      : sync ? " 1 "
                                             : " 0 ") +
                                     target);
    }
  }
  if (cmd == "quit" && argc == 3) return Ask(argv[2], "quit");
  std::fprintf(stderr,
               "usage: %s serve STORE CONTROL_DIR [THREADS]\n"
               "       %s write [--sync [--whole]] CONTROL_DIR TARGET_DIR\n"
               "       %s refresh [--sync] CONTROL_DIR TARGET_DIR\n"
               "       %s quit CONTROL_DIR\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
