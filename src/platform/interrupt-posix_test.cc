/*
 * Raises real signals in death-test children and judges each by how it ends: killed by the
 * expected signal, or with an exit code that tells which check failed. A child installs the
 * handlers and raises signals at itself; raise returns only after the handler has run, so the flag
 * can be read on the next line. The name lookup needs no child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/interrupt.h"

namespace certlift {
namespace {

// Each case runs in a child process of its own: the handlers are the
// process's, and most cases end it.
struct InterruptTest : testing::Test {
  // This style runs the test binary anew for each child, so no handler or global carries over from
  // an earlier case.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptTest, FirstSignalIsRecordedAndSecondEndsTheProcess) {
  for (int first : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (int second : {SIGINT, SIGTERM, SIGHUP}) {
      // The first handler call puts the caught signals back to their default action: after SIGINT,
      // SIGTERM kills the child without reaching a handler.
      EXPECT_EXIT(
          {
            StopFlag flag;
            CatchInterrupts(&flag);
            raise(first);
            if (flag.state.load() != first) _exit(3);
            raise(second);
            _exit(4);
          },
          testing::KilledBySignal(second), "")
          << strsignal(first) << ", then " << strsignal(second);
    }
  }
}

TEST_F(InterruptTest, SignalAfterTheFlagIsClosedEndsTheProcess) {
  // The closed flag refuses the code, so even a first signal is raised again by the handler and
  // kills.
  EXPECT_EXIT(
      {
        StopFlag flag;
        CatchInterrupts(&flag);
        CloseStopFlag(&flag);
        raise(SIGTERM);
        _exit(4);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST_F(InterruptTest, SignalIgnoredAtStartStaysIgnored) {
  // SIG_IGN must be set before CatchInterrupts, which skips signals it finds ignored.
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        StopFlag flag;
        CatchInterrupts(&flag);
        raise(SIGHUP);
        raise(SIGHUP);
        _exit(flag.state.load() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(InterruptTest, EndsTheProcessByTheSignalAlsoWhenCaughtOrBlocked) {
  // EndByInterrupt has to unblock SIGHUP before raising it; left blocked, it would stay pending
  // and the child would exit with 129 (128 + 1).
  EXPECT_EXIT(
      {
        StopFlag flag;
        CatchInterrupts(&flag);
        raise(SIGHUP);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        EndByInterrupt(CloseStopFlag(&flag));
      },
      testing::KilledBySignal(SIGHUP), "");
}

TEST_F(InterruptTest, ServiceSignalsAreRecordedWakeAndASecondStopEnds) {
  // The pipe is non-blocking, so a read that finds no byte fails instead of hanging.
  EXPECT_EXIT(
      {
        static StopFlag flag;
        std::string err;
        int wake = CatchServiceSignals(&flag, &err);
        char byte;
        if (wake < 0 || read(wake, &byte, 1) >= 0) _exit(2);
        raise(SIGHUP);
        if (!TakeHangup() || TakeHangup() || ServiceStop() != 0 ||
            flag.state.load() != 0 || read(wake, &byte, 1) != 1)
          _exit(3);
        raise(SIGCHLD);
        if (read(wake, &byte, 1) != 1) _exit(4);
        raise(SIGTERM);
        if (ServiceStop() != SIGTERM || flag.state.load() != SIGTERM) _exit(5);
        // The run closed its flag; the next run's sees the stop at once.
        CloseStopFlag(&flag);
        ReopenStopFlag(&flag);
        if (flag.state.load() != SIGTERM) _exit(6);
        DrainWakes();
        if (read(wake, &byte, 1) >= 0) _exit(7);
        raise(SIGINT);
        _exit(8);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(InterruptNameTest, SignalNames) {
  EXPECT_EQ("SIGINT", InterruptName(SIGINT));
  EXPECT_EQ("SIGTERM", InterruptName(SIGTERM));
  EXPECT_EQ("SIGHUP", InterruptName(SIGHUP));
  EXPECT_EQ("SIGQUIT", InterruptName(SIGQUIT));
}

}  // namespace
}  // namespace certlift
