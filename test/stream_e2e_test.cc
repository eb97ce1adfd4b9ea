// Runs the real certlift binary on stores that are not regular files: a
// pipe on its standard input, fed by a writer that may never stop, and a
// device that never ends. Each is checked as its bytes arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CERTLIFT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CERTLIFT_SANITIZED 1
#endif
#endif

/// How a run is fed and bounded.
struct Feed {
  /// What the writer puts into the pipe first.
  std::string content;
  /// After it, spaces without end, until the reader goes away.
  bool endless = false;
  /// The run is ended by SIGALRM after this long.
  unsigned seconds = 120;
  /// The memory the run may map (none under sanitizers, which map far more
  /// up front): far more than a run needs, far less than one that holds an
  /// endless stream would reach.
  rlim_t address_space = rlim_t{256} << 20;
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
#ifndef CERTLIFT_SANITIZED
    struct rlimit limit = {feed.address_space, feed.address_space};
    setrlimit(RLIMIT_AS, &limit);
#endif
    alarm(feed.seconds);
  });
}

TEST(StreamTest, ADeviceWithoutEndFailsAtItsFirstByte) {
  ScopedTempDir dir;
  ProcessResult r =
      RunProcess(g_certlift, {"-acme", "/dev/zero"}, fs::current_path(), [] {
#ifndef CERTLIFT_SANITIZED
        rlim_t bytes = Feed().address_space;
        struct rlimit limit = {bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
#endif
        alarm(30);
      });
  EXPECT_EQ(1, r.status);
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

TEST(StreamTest, AnEndlessStreamOfSpacesIsReadInBoundedMemory) {
  ScopedTempDir dir;
  // Ended by the alarm, as by any signal before there is anything to export.
  // Before the export there is one thread and a buffer: a run holding on
  // to the stream would soon pass 64 MB.
  ProcessResult r =
      CertliftFedBy({"", true, 3, rlim_t{64} << 20}, {"-acme", "/dev/stdin"});
  EXPECT_EQ(-1, r.status) << r.out;
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(Listing().empty());
}

}  // namespace
}  // namespace certlift
