// Runs the real certlift binary on stores that are not regular files: a
// pipe on its standard input, fed by a writer that may never stop, and a
// device that never ends. Each is checked as its bytes arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// How a run is fed and bounded.
struct Feed {
  /// What the writer puts into the pipe first.
  std::string content;
  /// After it, spaces without end, until the reader goes away.
  bool endless = false;
  /// A run that hangs is ended by SIGALRM after this long, and then fails
  /// as a run that was not ended as expected.
  unsigned seconds = 120;
};

/// Writes `content` to `fd`, then spaces forever if `endless`; returns when
/// the reader is gone.
void Write(int fd, const std::string& content, bool endless) {
  std::string spaces(1 << 16, ' ');
  const std::string* what = &content;
  for (;;) {
    for (size_t at = 0; at < what->size();) {
      ssize_t n = write(fd, what->data() + at, what->size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    if (!endless) return;
    what = &spaces;
  }
}

/// Runs certlift with `args` in the working directory, its standard input
/// a pipe that a process of its own fills as `feed` says.
ProcessResult CertliftFedBy(const Feed& feed,
                            const std::vector<std::string>& args) {
  return RunProcess(g_certlift, args, fs::current_path(), [&] {
    int p[2];
    if (pipe(p) != 0) _exit(127);
    if (fork() == 0) {
      close(p[0]);
      close(1);
      close(2);
      signal(SIGPIPE, SIG_IGN);
      Write(p[1], feed.content, feed.endless);
      _exit(0);
    }
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    alarm(feed.seconds);
  });
}

TEST(StreamTest, ADeviceWithoutEndFailsAtItsFirstByte) {
  ScopedTempDir dir;
  ProcessResult r = RunProcess(g_certlift, {"-acme", "/dev/zero"},
                               fs::current_path(), [] { alarm(30); });
  EXPECT_EQ(1, r.status) << "ended by signal " << r.signal;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::vector<std::string>{"Unable to parse file '/dev/zero', "
                                     "error: syntax error at byte 0: "
                                     "unexpected byte 0x00, expected a value"},
            LogMessages(r.out, "FTAL"));
  EXPECT_TRUE(Listing().empty());
}

TEST(StreamTest, AStoreThroughAPipeExportsAsTheSameFile) {
  std::vector<std::string> entries;
  for (int i = 0; i < 400; ++i) {
    std::string main = (i % 9 == 0 ? "pick" : "other") + std::to_string(i);
    // Some entries larger than a piece of the pass, some broken by escapes.
    std::string cert = Base64Encode(
        std::string(i % 97 == 0 ? 3 << 20 : 900, static_cast<char>(i)));
    entries.push_back(Entry(main + ".org", cert, Base64Encode(main)));
  }
  std::string store = Store(entries);
  struct Case {
    std::vector<std::string> args;
    size_t files;
  } cases[] = {{{}, 800}, {{"-domain", "pick"}, 90}};
  for (const Case& c : cases) {
    ScopedTempDir from_file;
    WriteFile("acme.json", store);
    ProcessResult file = Certlift(c.args);
    ASSERT_EQ(0, file.status) << file.out;
    fs::remove("acme.json");
    std::set<std::string> names = Listing();
    EXPECT_EQ(c.files, names.size());
    std::vector<std::string> bytes;
    for (const std::string& name : names) bytes.push_back(ReadBytes(name));

    ScopedTempDir from_pipe;
    std::vector<std::string> args = {"-acme", "/dev/stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult pipe = CertliftFedBy({store}, args);
    EXPECT_EQ(0, pipe.status) << pipe.out;
    EXPECT_EQ(file.out, pipe.out);
    EXPECT_EQ(names, Listing());
    std::vector<std::string> piped;
    for (const std::string& name : Listing()) piped.push_back(ReadBytes(name));
    EXPECT_TRUE(bytes == piped);
  }
}

TEST(StreamTest, AnInvalidStreamFailsAtOnceAsTheSameFileWould) {
  const std::string start = R"({"myresolver": {"Certificates": [ x)";
  ScopedTempDir dir;
  WriteFile("acme.json", start + std::string(1000, ' '));
  ProcessResult file =
      RunProcess(g_certlift, {"-acme", "/dev/stdin"}, fs::current_path(), [] {
        int fd = open("acme.json", O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
      });
  EXPECT_EQ(1, file.status);
  std::vector<std::string> expected = LogMessages(file.out, "FTAL");
  ASSERT_EQ(1u, expected.size()) << file.out;
  EXPECT_NE(std::string::npos, expected[0].find("at byte 34: unexpected 'x'"))
      << expected[0];
  fs::remove("acme.json");
  // The writer never stops: only checking the bytes as they come ends the
  // run.
  ProcessResult pipe =
      CertliftFedBy({start, true, 60}, {"-acme", "/dev/stdin"});
  EXPECT_EQ(1, pipe.status);
  EXPECT_EQ(expected, LogMessages(pipe.out, "FTAL"));
  EXPECT_TRUE(Listing().empty());
}

/// The peak resident memory of the running process `pid` in KiB, as the
/// system counts it for the program it runs now (VmHWM), or -1.
long PeakMemoryKiB(pid_t pid) {
  std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nVmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 8);
}

/// How a run fed without end was ended.
struct Ended {
  int signal = 0;   ///< the signal that ended it, or 0
  int status = -1;  ///< its exit status when it exited
  std::string out, err;
  long peak_kib = -1;  ///< its peak memory just before the signal went out
  uint64_t fed = 0;    ///< bytes that went into its pipe
};

/// Runs certlift on a pipe fed spaces without end; once `volume` bytes went
/// through, takes its peak memory and sends it `signal`.
Ended FeedSpacesThenSignal(uint64_t volume, int signal) {
  Ended ended;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return ended;
  fs::path out_path = fs::current_path().string() + ".stdout";
  fs::path err_path = fs::current_path().string() + ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(p[0], 0) < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    alarm(120);
    execl(g_certlift.c_str(), g_certlift.c_str(), "-acme", "/dev/stdin",
          nullptr);
    _exit(127);
  }
  close(p[0]);
  // The writer's own thread, where SIGPIPE is blocked: a reader that went
  // away shows as EPIPE instead of ending the test.
  std::thread writer([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string spaces(1 << 16, ' ');
    while (ended.fed < volume) {
      ssize_t n = write(p[1], spaces.data(), spaces.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ended.fed += static_cast<uint64_t>(n);
    }
    if (pid > 0 && ended.fed >= volume) {
      ended.peak_kib = PeakMemoryKiB(pid);
      kill(pid, signal);
    }
    close(p[1]);
  });
  writer.join();
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    if (WIFSIGNALED(wstatus)) ended.signal = WTERMSIG(wstatus);
    if (WIFEXITED(wstatus)) ended.status = WEXITSTATUS(wstatus);
  }
  ended.out = ReadBytes(out_path);
  ended.err = ReadBytes(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return ended;
}

TEST(StreamTest, AnEndlessStreamOfSpacesIsReadInBoundedMemory) {
  // A run holding on to the stream would hold all that went through it; one
  // that checks it a piece at a time holds a few pieces, whatever went
  // through. The bound counts the sanitizers' own memory too (peaks of
  // about 1 MiB plain, 7 with ASan, 19 with TSan), and is a quarter of the
  // volume.
  const uint64_t kVolume = uint64_t{192} << 20;
  const long kMostKiB = 48 << 10;
  ScopedTempDir dir;
  // Before there is anything to export, an interrupt ends the run as it
  // would end any program: by that signal, saying nothing.
  Ended ended = FeedSpacesThenSignal(kVolume, SIGTERM);
  EXPECT_LE(kVolume, ended.fed) << "the run stopped reading";
  EXPECT_EQ(SIGTERM, ended.signal) << "exit status " << ended.status;
  EXPECT_EQ("", ended.out);
  EXPECT_EQ("", ended.err);
  EXPECT_GT(ended.peak_kib, 0);
  EXPECT_LT(ended.peak_kib, kMostKiB);
  EXPECT_TRUE(Listing().empty());
  std::cout << (kVolume >> 20) << " MiB of spaces read with a peak of "
            << ended.peak_kib / 1024 << " MiB\n";
}

}  // namespace
}  // namespace certlift
