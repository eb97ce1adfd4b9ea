#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "watch/child_program.h"

namespace certlift {
namespace {

/// Waits for the program's end, reading its output meanwhile; returns how
/// it ended and appends its lines to `lines`.
std::string WaitForEnd(ProgramRun* run, std::vector<std::string>* lines) {
  std::string how;
  for (int i = 0; i < 2000; ++i) {
    ReadProgramOutput(run, false, lines);
    if (ProgramEnded(run, &how)) {
      ReadProgramOutput(run, true, lines);
      return how;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "still running";
}

TEST(ChildProgramTest, GetsItsInputAndVariablesAndItsOutputIsReadByLine) {
  setenv("CERTLIFT_CHANGED", "inherited", 1);
  ProgramRun run;
  std::string err;
  ASSERT_TRUE(StartProgram(
      {"sh", "-c",
       "cat; echo \"$CERTLIFT_CHANGED|$OTHER\"; echo err >&2; printf "
       "'%5000s' x | tr ' ' y; printf tail; exit 3"},
      {{"CERTLIFT_CHANGED", "a.crt\nb.crt\n"}, {"OTHER", "o"}},
      "a.crt\nb.crt\n", &run, &err))
      << err;
  unsetenv("CERTLIFT_CHANGED");
  std::vector<std::string> lines;
  EXPECT_EQ("exited with status 3", WaitForEnd(&run, &lines));
  std::string long_line = std::string(4999, 'y') + "x";
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ((std::vector<std::string>{"a.crt", "b.crt", "a.crt", "b.crt", "|o",
                                      "err"}),
            std::vector<std::string>(lines.begin(), lines.begin() + 6));
  // A line longer than kMaxOutputLine comes in pieces; the rest after the
  // last newline comes at the end.
  EXPECT_EQ(long_line.substr(0, kMaxOutputLine), lines[6]);
  EXPECT_EQ(long_line.substr(kMaxOutputLine) + "tail", lines[7]);
  EXPECT_EQ(-1, run.output);
}

TEST(ChildProgramTest, TellsHowItEndedOrWhyItDidNotStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string how;
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 7"}, "exited with status 7"},
      {{"sh", "-c", "kill -KILL $$"}, "was ended by SIGKILL"},
  };
  for (const Case& c : cases) {
    ProgramRun run;
    std::string err;
    ASSERT_TRUE(StartProgram(c.argv, {}, "", &run, &err)) << err;
    std::vector<std::string> lines;
    EXPECT_EQ(c.how, WaitForEnd(&run, &lines)) << c.argv.back();
  }
  ProgramRun run;
  std::string err;
  EXPECT_FALSE(StartProgram({"/nonexistent/reload"}, {}, "", &run, &err));
  EXPECT_EQ("run /nonexistent/reload: No such file or directory", err);
}

TEST(ChildProgramTest, EndingItEndsItsWholeGroup) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ProgramRun run;
  std::string err;
  // The program and a process it started both hang; the second holds the
  // pipe's write end, so the pipe ends only when both are gone.
  ASSERT_TRUE(StartProgram({"sh", "-c",
                            "sleep 100 >&" + std::to_string(fds[1]) +
                                " & echo started; exec sleep 100"},
                           {}, "", &run, &err))
      << err;
  close(fds[1]);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000 && lines.empty(); ++i) {
    ReadProgramOutput(&run, false, &lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(std::vector<std::string>{"started"}, lines);
  SignalProgram(run, false);
  EXPECT_EQ("was ended by SIGTERM", WaitForEnd(&run, &lines));
  pollfd fd{fds[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  char byte;
  EXPECT_EQ(0, read(fds[0], &byte, 1));  // no writer left
  close(fds[0]);
}

TEST(ChildProgramTest, CommandLineLimitLeavesRoomForTheEnvironment) {
  size_t limit = CommandLineLimit();
  EXPECT_GE(limit, size_t{16} << 10);
  EXPECT_LT(limit, static_cast<size_t>(sysconf(_SC_ARG_MAX)));
}

}  // namespace
}  // namespace certlift
