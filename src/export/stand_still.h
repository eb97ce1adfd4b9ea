// Waiting for a store that changed until its owner has finished writing it.
#ifndef CERTLIFT_STAND_STILL_H_
#define CERTLIFT_STAND_STILL_H_

#include "platform/disk_interface.h"

namespace certlift {

struct StopFlag;

/// How a store that changed is watched until it stands still again: its
/// state is taken every kPollMillis, it stands still once that state did
/// not change for kStillMillis, and the wait lasts kMaxWaitMillis at most.
constexpr int kPollMillis = 50;
constexpr int kStillMillis = 150;
constexpr int kMaxWaitMillis = 2000;

/// Waits until `store` stands still: polled every kPollMillis, until two
/// snapshots kStillMillis apart agree, for kMaxWaitMillis at most or until
/// a stop is asked for. Returns the last snapshot; at once for a store
/// whose state is not known.
StoreSnapshot WaitUntilStill(StoreFile* store, const StopFlag& stop);

}  // namespace certlift

#endif  // CERTLIFT_STAND_STILL_H_
