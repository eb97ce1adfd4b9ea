// The service's console handler, called as the system calls it. Each case
// runs in a process of its own: the first stop is the process's.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "platform/interrupt.h"

namespace certlift {
namespace {

/// The run's flag, static as CatchServiceSignals wants it.
StopFlag g_run;

/// Exits with 0 when `event`, the process's first, stops the service as
/// `name` (the loop's flag and its wake event), and a second event is left
/// to the system; else with the number of the check that failed.
void StopByEvent(unsigned long event, const std::string& name) {
  std::string err;
  if (CatchServiceSignals(&g_run, &err) != 0) std::exit(10);
  if (TakeServiceEvent(CTRL_LOGOFF_EVENT) || ServiceStop() != 0) std::exit(11);
  if (!TakeServiceEvent(event)) std::exit(12);
  if (ServiceStop() != static_cast<int>(event) + 1) std::exit(13);
  if (InterruptName(ServiceStop()) != name) std::exit(14);
  if (!StopRequested(g_run)) std::exit(15);
  if (WaitForSingleObject(ServiceWakeEvent(), 0) != WAIT_OBJECT_0)
    std::exit(16);
  if (TakeServiceEvent(CTRL_C_EVENT) || TakeServiceEvent(event)) std::exit(17);
  if (ServiceStop() != static_cast<int>(event) + 1) std::exit(18);
  std::exit(0);
}

TEST(ServiceEventTest, FirstStopIsRecordedAndWakesTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    unsigned long event;
    const char* name;
  } cases[] = {
      {CTRL_C_EVENT, "Ctrl-C"},
      {CTRL_BREAK_EVENT, "Ctrl-Break"},
      {CTRL_CLOSE_EVENT, "console close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(StopByEvent(c.event, c.name), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace certlift
