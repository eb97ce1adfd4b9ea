// io_floor: the least work an export of a store can do. A server holds the
// decoded bytes of every output file in memory, then on each request only
// creates and writes those files into a given directory: same names, same
// modes, same order and the same number of worker threads as certlift.
// A client process asks for one such pass and waits for it, so that a
// timer around the client sees nothing but process start and the writes.
//
//   io_floor serve STORE CONTROL_DIR [THREADS]   (prints "ready" when set)
//   io_floor write CONTROL_DIR TARGET_DIR
//   io_floor quit CONTROL_DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "acme.h"
#include "base64.h"
#include "export.h"
#include "run.h"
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

/// Creates and writes every file in `dir` with `threads` threads; returns
/// the number of files that failed.
long WritePass(const std::vector<OutputFile>& files, const std::string& dir,
               int threads) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return static_cast<long>(files.size());
  std::atomic<size_t> next{0};
  std::atomic<long> failed{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const OutputFile& f = files[i];
      int fd = openat(dirfd, f.name.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
      bool ok = fd >= 0 && WriteAll(fd, f.bytes.data(), f.bytes.size());
      if (fd >= 0 && close(fd) != 0) ok = false;
      if (!ok) failed.fetch_add(1);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  close(dirfd);
  return failed.load();
}

int Serve(const char* store, const std::string& control, int threads) {
  std::vector<OutputFile> files;
  if (!Load(store, &files)) return 1;
  std::string request = control + "/request";
  std::string reply = control + "/reply";
  unlink(request.c_str());
  unlink(reply.c_str());
  if (mkfifo(request.c_str(), 0600) != 0 || mkfifo(reply.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  std::printf("ready %zu files, %d threads\n", files.size(), threads);
  std::fflush(stdout);
  for (;;) {
    int in = open(request.c_str(), O_RDONLY);
    std::string dir;
    if (in < 0 || !ReadAll(in, &dir)) return 1;
    close(in);
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    std::string answer = "quit\n";
    if (dir != "quit") {
      long failed = WritePass(files, dir, threads);
      answer = failed == 0 ? "ok\n" : "failed " + std::to_string(failed) + "\n";
    }
    int out = open(reply.c_str(), O_WRONLY);
    if (out < 0) return 1;
    WriteAll(out, answer.data(), answer.size());
    close(out);
    if (dir == "quit") return 0;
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
  if (answer == "ok\n" || answer == "quit\n") return 0;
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
  if (cmd == "write" && argc == 4) {
    char* dir = realpath(argv[3], nullptr);
    if (dir == nullptr) {
      std::perror(argv[3]);
      return 1;
    }
    std::string target = dir;
    std::free(dir);
    return Ask(argv[2], target);
  }
  if (cmd == "quit" && argc == 3) return Ask(argv[2], "quit");
  std::fprintf(stderr,
               "usage: %s serve STORE CONTROL_DIR [THREADS]\n"
               "       %s write CONTROL_DIR TARGET_DIR\n"
               "       %s quit CONTROL_DIR\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
