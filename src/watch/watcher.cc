// The watcher's loop, the same on every platform: it feeds WatchRules the
// events that WaitForNews (each platform's) and its own steps bring, and
// does what the rules return. Everything runs on the main thread except
// the run's workers, which the run starts and joins (and, on Windows, the
// thread that reads the program's output).

#include "watch/watcher.h"

#include <deque>
#include <filesystem>

#include "cli/console_log.h"
#include "cli/options.h"
#include "export/export.h"
#include "export/run.h"
#include "export/stand_still.h"
#include "platform/disk_interface.h"
#include "platform/interrupt.h"
#include "platform/store_file.h"
#include "platform/system_error.h"
#include "watch/child_program.h"
#include "watch/hook.h"
#include "watch/store_watch.h"
#include "watch/watch_loop.h"
#include "watch/watch_rules.h"

namespace certlift {

namespace {

/// How many names the line of an export names before "and N more".
constexpr size_t kNamesLogged = 20;

/// The stop flag of the run in progress, reopened before each run. Static,
/// so that a handler never reaches a flag that is gone.
StopFlag g_run_stop;

using Kind = WatchEventKind;

WatchEvent Event(Kind kind, bool ok = true) { return MakeEvent(kind, ok); }

/// Takes the news that came before the look (the look covers it), then
/// looks at the store's path without opening it.
/// Lets go of the stores held open, at news of the store's path other than
/// a store renamed into place: a folder removed while a file in it is held
/// open tells its watch so only once the file is let go.
void LetGoOfStores(Loop* l) {
  l->letting_go.reset();
  l->held_store.reset();
}

WatchEvent Look(Loop* l) {
  bool whole = false;
  if (l->watch.TakeNews(&whole) && !whole) {
    LetGoOfStores(l);
    Advance(&l->rules, Event(Kind::StoreChanged), WatchClock::now());
  }
  return Event(StoreAbsent(l->path(), &l->absent) ? Kind::StoreAbsent
                                                  : Kind::StorePresent);
}

/// Waits until the store stands still; a stop ends the wait.
WatchEvent Settle(Loop* l) {
  ReopenStopFlag(&g_run_stop);
  std::string err;
  std::unique_ptr<StoreFile> store = l->disk->OpenStore(l->path(), &err);
  if (store && !store->sequential) WaitUntilStill(store.get(), g_run_stop);
  return Event(Kind::StoodStill);
}

/// One line when an export selected no entry, saying why; once until the
/// reason changes.
void SpeakOfSelection(Loop* l, const RunReport& report) {
  if (!report.decoded) return;  // the failure is logged already
  const std::string resolver = "\"myresolver\"";
  std::string why;
  LogLevel level = LogLevel::Warn;
  if (!report.listed) {
    why = "the store has no resolver " + resolver;
  } else if (report.entries == 0) {
    why = "resolver " + resolver + " has no certificates";
    level = LogLevel::Info;
  } else if (report.selected == 0) {
    why = "none of its " + std::to_string(report.entries) +
          " entries matches the domain " +
          QuoteText(l->settings.run.DomainToExtract);
  }
  if (why == l->unselected) return;
  l->unselected = why;
  if (!why.empty()) Log(l->log, level, "no entry to export: " + why);
}

/// "exported N changed files: a.crt, a.key"
std::string ChangedLine(const std::vector<std::string>& names) {
  std::string line =
      "exported " + std::to_string(names.size()) +
      (names.size() == 1 ? " changed file: " : " changed files: ");
  for (size_t i = 0; i < names.size() && i < kNamesLogged; ++i)
    line += (i > 0 ? ", " : "") + names[i];
  if (names.size() > kNamesLogged)
    line += ", and " + std::to_string(names.size() - kNamesLogged) + " more";
  return line;
}

WatchEvent Export(Loop* l) {
  ReopenStopFlag(&g_run_stop);
  // News read from here on may be of a change this run does not see: it
  // gives one more export. What came before, the run reads.
  bool whole = false;
  if (l->watch.TakeNews(&whole) && !whole) LetGoOfStores(l);
  ChangedFiles changed;
  RunReport report;
  // What the last export left is trusted only while the output folder's
  // watch saw nobody else touch the files.
  ExportMemory* memory = nullptr;
  if (l->output_watch.active()) {
    if (!l->output_watch.Untouched()) Forget(&l->memory);
    memory = &l->memory;
  }
  // Nor does the run list the folder for what runs left behind while the
  // watch saw no such file made there.
  l->disk->TrustLeftoverListing(l->output_watch.TakeTidy());
  const int status = Run(l->settings.run, l->disk, l->log, l->workers,
                         &g_run_stop, &changed, &report, memory);
  if (report.store && kHeldStoresCanBeReplaced) {
    l->letting_go = std::move(l->held_store);
    l->held_store = std::move(report.store);
  }
  WatchEvent done = Event(Kind::ExportDone, status == 0);
  done.names = changed.Take();
  if (!l->output_watch.Untouched(done.names)) Forget(&l->memory);
  if (!done.names.empty()) Log(l->log, LogLevel::Info, ChangedLine(done.names));
  for (const auto& [name, why] : changed.TakeInPlace())
    if (l->told_in_place.insert(name).second)
      Log(l->log, LogLevel::Warn,
          "written in place, not replaced whole: " + name + ": " + why);
  SpeakOfSelection(l, report);
  return done;
}

bool StartNextLine(Loop* l) {
  std::string err;
  if (StartProgram(l->lines[l->next_line++], l->vars, l->input, &l->program,
                   &err))
    return true;
  Log(l->log, LogLevel::Error, err);
  return false;
}

WatchEvent StartHook(Loop* l, const std::vector<std::string>& names) {
  l->lines = HookCommandLines(l->settings.exec, names, CommandLineLimit());
  l->vars = HookEnvironment(names, l->output_dir);
  l->input = NameList(names);
  l->next_line = 0;
  return Event(StartNextLine(l) ? Kind::ProgramStarted : Kind::ProgramFailed);
}

/// Does `action`; returns false when the watch ends, with `status` set.
bool Act(Loop* l, const WatchAction& action, std::deque<WatchEvent>* events,
         int* status) {
  switch (action.kind) {
    case WatchActionKind::Wait:
      if (action.log_absent)
        Log(l->log, LogLevel::Error,
            "waiting for store file '" + l->path() + "': " + l->absent);
      *status = 1;
      if (l->program.pid < 0) l->letting_go.reset();
      return !events->empty() || WaitForNews(l, action.until, events);
    case WatchActionKind::Look:
      events->push_front(Look(l));
      return true;
    case WatchActionKind::Settle:
      events->push_front(Settle(l));
      return true;
    case WatchActionKind::Export:
      events->push_front(Export(l));
      return true;
    case WatchActionKind::StartProgram:
      events->push_front(StartHook(l, action.names));
      return true;
    case WatchActionKind::TermProgram:
      Log(l->log, LogLevel::Error,
          "program '" + l->program_name() + "' still running after " +
              FormatDuration(l->settings.timeout_ms) + ": ended");
      [[fallthrough]];
    case WatchActionKind::KillProgram:
      SignalProgram(l->program, action.kind == WatchActionKind::KillProgram);
      return true;
    case WatchActionKind::Exit:
      if (action.left_running)
        Log(l->log, LogLevel::Error,
            "program '" + l->program_name() +
                "' left running: the watch was stopped");
      *status = action.failed ? 1 : 0;
      return false;
  }
  return true;
}

}  // namespace

void LogOutput(Loop* l, bool last) {
  std::vector<std::string> lines;
  ReadProgramOutput(&l->program, last, &lines);
  for (const std::string& line : lines)
    Log(l->log, LogLevel::Info, "exec: " + line);
}

/// The program's process has ended: the next batch of names, or the end.
WatchEvent ProgramGone(Loop* l, const std::string& how) {
  LogOutput(l, true);
  if (!how.empty())
    Log(l->log, LogLevel::Error, "program '" + l->program_name() + "' " + how);
  // A batch ended at its time limit ends the run of the program.
  if (!how.empty() || l->rules.program_ended || l->next_line == l->lines.size())
    return Event(Kind::ProgramEnded, how.empty());
  return StartNextLine(l) ? Event(Kind::ProgramStarted)
                          : Event(Kind::ProgramEnded, false);
}

int Watch(const WatchSettings& settings, DiskInterface* disk, ConsoleLog* log,
          int workers) {
  Loop l(settings, disk, log, workers);
  std::string err;
  l.wake = CatchServiceSignals(&g_run_stop, &err);
  if (l.wake < 0 || !l.watch.Start(l.path(), &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to watch file '" + l.path() + "', error: " + err);
    return 1;
  }
  // A FIFO or device at the store's path is waited for, never opened.
  RefuseIrregularStores();
  // Exporting once, what ends the export ends the process, as certlift's.
  log->fatal_as_error = !settings.once;
  std::error_code ec;
  l.output_dir = std::filesystem::current_path(ec).string();
  l.output_watch.Start();
  l.rules.has_program = !settings.exec.empty();
  l.rules.timeout = std::chrono::milliseconds(settings.timeout_ms);
  l.rules.once = settings.once;
  std::deque<WatchEvent> events;
  for (int status = 0;;) {
    // A stop is told first: nothing starts after it.
    if (ServiceStop() != 0 && !l.stop_fed) {
      l.stop_fed = true;
      events.push_front(Event(Kind::Stop));
    }
    if (events.empty()) events.push_back(Event(Kind::Tick));
    WatchEvent event = std::move(events.front());
    events.pop_front();
    // A hangup asks for an export that takes nothing on trust.
    if (event.kind == Kind::Hangup) Forget(&l.memory);
    if (event.kind == Kind::StoreChanged) LetGoOfStores(&l);
    WatchAction action = Advance(&l.rules, event, WatchClock::now());
    if (!Act(&l, action, &events, &status)) return status;
  }
}

}  // namespace certlift
