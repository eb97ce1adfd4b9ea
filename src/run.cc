#include "run.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "console_log.h"
#include "disk_interface.h"
#include "export.h"
#include "interrupt.h"
#include "platform.h"
#include "task_pool.h"

namespace certlift {

namespace {

/// A worker's share of the unfiltered mode: it exports the next entry that
/// no worker has taken, until none is left or the run is asked to stop.
struct ExportLoop {
  const std::vector<Certificate>* entries;
  std::atomic<size_t>* next;
  const StopFlag* stop;
  ExportContext* context;
  JoinCounter* done;
  Task task;
};

void RunExportLoop(void* arg) {
  ExportLoop* loop = static_cast<ExportLoop*>(arg);
  const std::vector<Certificate>& entries = *loop->entries;
  for (size_t i; !StopRequested(*loop->stop) &&
                 (i = loop->next->fetch_add(1, std::memory_order_relaxed)) <
                     entries.size();)
    DecodeAndWrite(entries[i], loop->context);
  loop->done->Done();
}

/// Decodes the store; a store too large for memory is a decode failure
/// like any other instead of ending the process.
bool Decode(std::string_view content, ACME* acme, std::string* err) {
  try {
    return DecodeStore(content, acme, err);
  } catch (const std::bad_alloc&) {
    *err = "out of memory";
    return false;
  }
}

bool Selected(const Certificate& entry, std::string_view filter) {
  return entry.Domain.Main.find(filter) != std::string_view::npos ||
         MatchAltDomain(entry.Domain.Sans, filter);
}

}  // namespace

bool MatchAltDomain(const std::vector<Text>& sans, std::string_view filter) {
  return std::any_of(sans.begin(), sans.end(), [filter](Text san) {
    return san.find(filter) != std::string_view::npos;
  });
}

int DefaultWorkerCount() { return std::max(2, ProcessorCount()); }

int Run(const Settings& settings, DiskInterface* disk, ConsoleLog* log,
        int workers, StopFlag* stop) {
  FileContents contents;
  std::string err;
  if (!disk->ReadFile(settings.ACMEFile, &contents, &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to read file '" + settings.ACMEFile + "', error: " + err);
    return 1;
  }
  // The record's texts view `contents`, which outlives every export here.
  ACME acme;
  if (!Decode(contents.data, &acme, &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to parse file '" + settings.ACMEFile + "', error: " + err);
    return 1;
  }

  const std::vector<Certificate>& entries = acme.Myresolver.Certificates;
  if (entries.empty()) return 0;
  StopFlag never;
  if (stop == nullptr) stop = &never;
  // Until here an interrupt simply ends the process: nothing is written yet.
  if (stop->catch_interrupts) CatchInterrupts(stop);
  TaskPool pool(workers);
  NameLocks locks;
  ExportContext context{&pool, disk, log, &locks, contents.identity};
  size_t selected = 0, started = 0;

  const std::string& filter = settings.DomainToExtract;
  if (!filter.empty()) {
    for (const Certificate& entry : entries) {
      if (!Selected(entry, filter)) continue;
      ++selected;
      if (StopRequested(*stop)) continue;
      ++started;
      DecodeAndWrite(entry, &context);
    }
  } else {
    // Every entry's export is started, in list order, as soon as a worker is
    // free: each worker runs one loop that takes the next entry, so handing
    // out an entry costs one atomic step instead of a queued task. Entries
    // are never changed after decoding, so each export reads its own entry
    // in place rather than from a copy.
    std::atomic<size_t> next{0};
    JoinCounter done;
    std::vector<ExportLoop> loops(static_cast<size_t>(pool.worker_count()));
    for (ExportLoop& loop : loops) {
      loop = {&entries, &next, stop, &context, &done, {}};
      loop.task = {RunExportLoop, &loop};
      done.Add();
      pool.Submit(&loop.task);
    }
    done.Wait();
    selected = entries.size();
    started = std::min(next.load(), selected);
  }
  // Every export that began has finished both of its files.
  if (int interrupt = CloseStopFlag(stop))
    Log(log, LogLevel::Fatal,
        InterruptionMessage(InterruptName(interrupt), selected - started,
                            selected));
  return 0;
}

}  // namespace certlift
