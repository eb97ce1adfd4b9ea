/*
 * Polls a store's state until it has held still long enough, the time runs out or a stop is
 * requested, and hands back the last state seen.
 */
#include "export/stand_still.h"

#include <chrono>
#include <thread>

#include "platform/interrupt.h"

namespace certlift {

StoreSnapshot WaitUntilStill(StoreFile* store, const StopFlag& stop) {
  constexpr auto kPoll = std::chrono::milliseconds(kPollMillis);
  using Clock = std::chrono::steady_clock;
  StoreSnapshot last = store->Snapshot();
  if (!last.Known()) return last;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kMaxWaitMillis);
  Clock::time_point since = Clock::now();
  while (Clock::now() < deadline && !StopRequested(stop)) {
    std::this_thread::sleep_for(kPoll);
    StoreSnapshot now = store->Snapshot();
    if (now != last) {
      last = now;
      // The quiet period starts over: three further 50 ms sleeps without a change are enough to
      // reach 150 ms.
      since = Clock::now();
    } else if (Clock::now() - since >=
               std::chrono::milliseconds(kStillMillis)) {
      break;
    }
  }
  return last;
}

}  // namespace certlift
