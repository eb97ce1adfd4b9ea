// certlift-watch's loop: a certlift run at start, and another one after
// each change of the store, once it stands still.
#ifndef CERTLIFT_WATCHER_H_
#define CERTLIFT_WATCHER_H_

#include "cli/options.h"

namespace certlift {

struct ConsoleLog;
struct DiskInterface;

/// How long a stop waits for the program that -exec started before the
/// watcher ends and leaves it running.
constexpr int kStopChildMillis = 500;

/// Exports as a certlift run does (the same checks, files and log lines),
/// then waits for news of the store without polling and exports again once
/// it has stood still; a change during an export gives one more export.
/// A store that is missing is reported once ("waiting for store file") and
/// waited for; a run that fails is logged as certlift logs it and the
/// watcher goes on. After a run that changed files, starts the program of
/// `settings.exec` with their names and waits for it. SIGHUP exports at
/// once; SIGINT, SIGTERM and SIGQUIT let the entries in progress finish,
/// wait up to kStopChildMillis for the program, and end the watch with 0.
/// Returns 1 when the store's folder cannot be watched at all.
int Watch(const WatchSettings& settings, DiskInterface* disk, ConsoleLog* log,
          int workers);

}  // namespace certlift

#endif  // CERTLIFT_WATCHER_H_
