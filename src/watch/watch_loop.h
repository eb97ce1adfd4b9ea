// The state certlift-watch's loop keeps between its steps, shared by the
// portable loop (watcher.cc) and each platform's way of waiting for news
// (watcher-posix.cc, watcher-win32.cc).
#ifndef CERTLIFT_WATCH_LOOP_H_
#define CERTLIFT_WATCH_LOOP_H_

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/settings.h"
#include "export/export_memory.h"
#include "platform/store_file.h"
#include "watch/child_program.h"
#include "watch/output_watch.h"
#include "watch/store_watch.h"
#include "watch/watch_rules.h"

namespace certlift {

struct ConsoleLog;
struct DiskInterface;

/// What the loop's steps share.
struct Loop {
  Loop(const WatchSettings& s, DiskInterface* d, ConsoleLog* g, int w)
      : settings(s), disk(d), log(g), workers(w) {}
  const WatchSettings& settings;
  DiskInterface* disk;
  ConsoleLog* log;
  int workers;
  StoreWatch watch;
  int wake = -1;
  WatchRules rules;
  /// Why the store was absent at the last look.
  std::string absent;
  std::string output_dir;
  /// The program, its command lines (one per batch of names) and the next
  /// one to run, its environment and standard input.
  ProgramRun program;
  std::vector<std::vector<std::string>> lines;
  size_t next_line = 0;
  std::vector<std::pair<std::string, std::string>> vars;
  std::string input;
  /// Why the last export selected no entry, once logged; empty after one
  /// that selected some.
  std::string unselected;
  bool stop_fed = false;
  /// The files whose writing in place was logged: each is told of once.
  std::set<std::string> told_in_place;
  /// The output folder's watch, and what the last export left on disk
  /// that needs no second look while nobody else touches the files.
  OutputWatch output_watch;
  ExportMemory memory;
  /// The store the last export read, held open (where that leaves its
  /// owner free to replace it), and the one before it until the program
  /// that export started has ended: a store renamed over is then freed
  /// (by some file systems at a cost of milliseconds for each hundred
  /// megabytes) out of the way of the renewal's export and program.
  std::unique_ptr<StoreFile> held_store;
  std::unique_ptr<StoreFile> letting_go;
  const std::string& path() const { return settings.run.ACMEFile; }
  const std::string& program_name() const { return settings.exec.front(); }
};

/// An event of `kind`, successful unless `ok` is false.
inline WatchEvent MakeEvent(WatchEventKind kind, bool ok = true) {
  WatchEvent event;
  event.kind = kind;
  event.ok = ok;
  return event;
}

/// Logs the program's output read so far, and the rest with `last`.
void LogOutput(Loop* l, bool last);

/// The program's process has ended `how`: the next batch of names, or the
/// end of the program's run.
WatchEvent ProgramGone(Loop* l, const std::string& how);

/// Waits until something happens or `until` (WatchTime::max() for no
/// limit), and queues what happened: the program ended, a hangup, news of
/// the store. Returns false, after logging why, when it cannot wait.
bool WaitForNews(Loop* l, WatchTime until, std::deque<WatchEvent>* events);

}  // namespace certlift

#endif  // CERTLIFT_WATCH_LOOP_H_
