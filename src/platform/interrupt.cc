/*
 * Changes a run's stop flag only by compare-and-swap from 0, so whichever comes first, an
 * interrupt's code or the closing, keeps the word; also words the message for an interrupted run.
 */
#include "platform/interrupt.h"

namespace certlift {

namespace {

constexpr int kClosed = -1;

}  // namespace

bool RequestStop(StopFlag* flag, int code) {
  int expected = 0;
  return flag->state.compare_exchange_strong(expected, code);
}

bool StopRequested(const StopFlag& flag) {
  return flag.state.load(std::memory_order_relaxed) != 0;
}

int CloseStopFlag(StopFlag* flag) {
  int expected = 0;
  if (flag->state.compare_exchange_strong(expected, kClosed)) return 0;
  // The failed exchange loaded the current state into expected: 15 is returned as is, -1 as 0.
  return expected == kClosed ? 0 : expected;
}

std::string InterruptionMessage(std::string_view interrupt, size_t not_exported,
                                size_t selected) {
  std::string message = "interrupted by ";
  message += interrupt;
  message += ": " + std::to_string(not_exported) + " of " +
             std::to_string(selected) + " entries not exported";
  return message;
}

}  // namespace certlift
