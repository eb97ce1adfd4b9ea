/*
 * Drives the stop flag and the message builder directly with plain codes, so no handler or child
 * process is needed.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>

namespace certlift {
namespace {

TEST(StopFlagTest, KeepsTheFirstInterruptUntilClosed) {
  StopFlag flag;
  EXPECT_FALSE(StopRequested(flag));
  EXPECT_TRUE(RequestStop(&flag, 15));
  EXPECT_TRUE(StopRequested(flag));
  EXPECT_FALSE(RequestStop(&flag, 2));  // the second one is not recorded
  EXPECT_EQ(15, CloseStopFlag(&flag));
  // Closing leaves a recorded code in place, so a repeated close returns 15 again.
  EXPECT_EQ(15, CloseStopFlag(&flag));
  EXPECT_TRUE(StopRequested(flag));
}

TEST(StopFlagTest, ClosedFlagRecordsNothing) {
  StopFlag flag;
  EXPECT_EQ(0, CloseStopFlag(&flag));
  EXPECT_FALSE(RequestStop(&flag, 2));
  // The state is -1 by now, which a second close reports as 0, no interrupt.
  EXPECT_EQ(0, CloseStopFlag(&flag));
  // A closed flag starts no entry either.
  EXPECT_TRUE(StopRequested(flag));
}

TEST(InterruptionMessageTest, NamesTheInterruptAndTheCount) {
  EXPECT_EQ("interrupted by SIGTERM: 1834 of 5000 entries not exported",
            InterruptionMessage("SIGTERM", 1834, 5000));
  EXPECT_EQ("interrupted by Ctrl-C: 0 of 1 entries not exported",
            InterruptionMessage("Ctrl-C", 0, 1));
}

}  // namespace
}  // namespace certlift
