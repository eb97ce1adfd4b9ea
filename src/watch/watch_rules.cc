#include "watch/watch_rules.h"

#include <algorithm>

namespace certlift {

namespace {

using Kind = WatchEventKind;
using Act = WatchActionKind;

WatchAction Do(Act kind) {
  WatchAction action;
  action.kind = kind;
  return action;
}

/// The run ended: the program is due for its names and those carried, when
/// the run changed files or SIGHUP asked for a retry.
WatchAction ExportDone(WatchRules* r, const std::vector<std::string>& names,
                       bool ok) {
  r->phase = WatchPhase::Waiting;
  if (r->once) {
    r->done = true;
    r->failed = r->failed || !ok;
  }
  bool retry = r->retry;
  r->retry = false;
  if (!r->has_program || r->stopping) return Do(Act::Wait);
  if (names.empty() && !retry) return Do(Act::Wait);
  r->carried.insert(names.begin(), names.end());
  if (r->carried.empty()) return Do(Act::Wait);
  WatchAction start = Do(Act::StartProgram);
  start.names.assign(r->carried.begin(), r->carried.end());
  r->running.swap(r->carried);
  r->carried.clear();
  r->phase = WatchPhase::RunningProgram;
  r->program_running = true;
  return start;
}

/// The program is over: its names are carried unless it succeeded.
void ProgramOver(WatchRules* r, bool ok) {
  if (!ok || r->program_ended) {
    r->carried.insert(r->running.begin(), r->running.end());
    if (r->once) r->failed = true;
  }
  r->running.clear();
  r->program_running = false;
  r->program_ended = false;
  r->program_deadline = r->kill_deadline = WatchTime::max();
  r->phase = r->stopping ? WatchPhase::Stopping : WatchPhase::Waiting;
}

/// Applies the event; returns true with `out` set when it decides the
/// action by itself.
bool Apply(WatchRules* r, const WatchEvent& e, WatchTime now,
           WatchAction* out) {
  switch (e.kind) {
    case Kind::Tick:
      return false;
    case Kind::StoreChanged:
      // What comes before a look, the look covers; it only asks for the
      // stand-still, as a store seen in the middle of a write may be cut.
      if (r->phase != WatchPhase::Looking) r->export_due = true;
      r->settle = true;
      return false;
    case Kind::StoreArrived:
      if (r->phase != WatchPhase::Looking) r->export_due = true;
      return false;
    case Kind::StoreAbsent:
      *out = Do(Act::Wait);
      out->log_absent = !r->absent;
      r->absent = true;
      r->settle = false;
      r->phase = WatchPhase::Waiting;
      return !r->stopping;
    case Kind::StorePresent:
      r->absent = false;
      if (r->stopping) return false;
      r->phase = r->settle ? WatchPhase::Settling : WatchPhase::Exporting;
      *out = Do(r->settle ? Act::Settle : Act::Export);
      r->settle = false;
      return true;
    case Kind::StoodStill:
      if (r->stopping) return false;
      r->phase = WatchPhase::Exporting;
      *out = Do(Act::Export);
      return true;
    case Kind::ExportDone:
      *out = ExportDone(r, e.names, e.ok);
      return out->kind == Act::StartProgram;
    case Kind::ProgramStarted:
      // A time past the end of the clock's count is no deadline.
      r->program_deadline = r->timeout >= WatchTime::max() - now
                                ? WatchTime::max()
                                : now + r->timeout;
      r->kill_deadline = WatchTime::max();
      return false;
    case Kind::ProgramFailed:
      ProgramOver(r, false);
      return false;
    case Kind::ProgramEnded:
      ProgramOver(r, e.ok);
      return false;
    case Kind::Hangup:
      r->export_due = true;
      r->settle = false;
      r->retry = true;
      return false;
    case Kind::Stop:
      if (!r->stopping) r->stop_deadline = now + kStopChildWait;
      r->stopping = true;
      if (r->phase == WatchPhase::Waiting ||
          r->phase == WatchPhase::RunningProgram)
        r->phase = WatchPhase::Stopping;
      return false;
  }
  return false;
}

}  // namespace

WatchAction Advance(WatchRules* r, const WatchEvent& event, WatchTime now) {
  WatchAction decided;
  if (Apply(r, event, now, &decided)) return decided;
  // Exporting once: over when the export is and its program has ended.
  if (r->done && !r->program_running) {
    WatchAction exit = Do(Act::Exit);
    exit.failed = r->failed;
    return exit;
  }
  if (r->stopping) {
    r->phase = WatchPhase::Stopping;
    if (!r->program_running) return Do(Act::Exit);
    if (now >= r->stop_deadline) {
      WatchAction exit = Do(Act::Exit);
      exit.left_running = true;
      return exit;
    }
    WatchAction wait = Do(Act::Wait);
    wait.until = r->stop_deadline;
    return wait;
  }
  if (r->program_running) {
    if (now >= r->kill_deadline) {
      r->kill_deadline = WatchTime::max();
      return Do(Act::KillProgram);
    }
    if (now >= r->program_deadline) {
      r->program_deadline = WatchTime::max();
      r->kill_deadline = now + kEndGrace;
      r->program_ended = true;
      return Do(Act::TermProgram);
    }
    WatchAction wait = Do(Act::Wait);
    wait.until = std::min(r->program_deadline, r->kill_deadline);
    return wait;
  }
  if (r->phase == WatchPhase::Waiting && r->export_due) {
    r->export_due = false;
    // Exporting once, the run itself tells of a store it cannot read.
    if (r->once) {
      r->phase = WatchPhase::Exporting;
      return Do(Act::Export);
    }
    r->phase = WatchPhase::Looking;
    return Do(Act::Look);
  }
  if (decided.log_absent) return decided;
  return Do(Act::Wait);
}

const char* PhaseName(WatchPhase phase) {
  switch (phase) {
    case WatchPhase::Waiting:
      return "waiting";
    case WatchPhase::Looking:
      return "looking";
    case WatchPhase::Settling:
      return "settling";
    case WatchPhase::Exporting:
      return "exporting";
    case WatchPhase::RunningProgram:
      return "running program";
    case WatchPhase::Stopping:
      return "stopping";
  }
  return "";
}

}  // namespace certlift
