// certlift-watch's loop: a certlift run at start, and another one after
// each change of the store, with the program of -exec after each run that
// changed files.
#ifndef CERTLIFT_WATCHER_H_
#define CERTLIFT_WATCHER_H_

#include "cli/settings.h"

namespace certlift {

struct ConsoleLog;
struct DiskInterface;

/// Exports as a certlift run does (the same checks and files; what ends a
/// certlift run is logged as an error here, and the watch goes on), then
/// waits for news of the store without polling and does what WatchRules
/// decide: export again, at once for a store renamed into place, after the
/// stand-still for other changes; run the program of `settings.exec` with
/// the names of the files that changed, end it at its time limit. A store
/// that is absent (or not a regular file) is reported once and waited for.
/// SIGHUP exports at once; SIGINT, SIGTERM and SIGQUIT let the entries in
/// progress finish, wait up to kStopChildWait for the program, and end the
/// watch with 0. Returns 1 when the store's folder cannot be watched.
int Watch(const WatchSettings& settings, DiskInterface* disk, ConsoleLog* log,
          int workers);

}  // namespace certlift

#endif  // CERTLIFT_WATCHER_H_
