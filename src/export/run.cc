// The run checks the store in one pass, then reads the entries again a
// block at a time and exports them. Memory does not follow the store: the
// pass reads it in bounded pieces, the index holds one position per block,
// and each worker reads one block into its own buffer.

#include "export/run.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cli/console_log.h"
#include "export/export.h"
#include "export/export_memory.h"
#include "export/stand_still.h"
#include "platform/aligned_buffer.h"
#include "platform/disk_interface.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "store/checksum.h"
#include "store/entry_reader.h"
#include "store/store_check.h"
#include "store/store_source.h"

namespace certlift {

namespace {

/// The one line of a run that waits for another run writing in the same
/// output folder. certlift's log carries fatal and error lines only, and a
/// run that hangs without a word behind a run that never ends is worse than
/// a line at error level that says why (its exit status stays 0); the
/// watcher, whose log also speaks of what goes well, says it as news.
void LogFolderWait(ConsoleLog* log) {
  Log(log, log->fatal_as_error ? LogLevel::Info : LogLevel::Error,
      "waiting for another run that writes in the output folder");
}

/// Bytes the checking pass reads at a time: no more fresh memory than
/// that, and each piece checked while it is still in the processor's cache
/// from the copy that read it.
constexpr size_t kPieceSize = size_t{256} << 10;

/// How often the run starts over on a store that changed under it.
constexpr int kMaxRestarts = 3;

/// How an export of the indexed entries ended.
enum class ExportEnd {
  Done,
  Changed,     ///< a block's bytes are not those checked
  ReadFailed,  ///< reading a block failed
};

/// What the passes of one run share.
struct RunState {
  const Settings& settings;
  DiskInterface* disk;
  ConsoleLog* log;
  int workers;
  StopFlag* stop;
  ChangedFiles* changed;
  CheckOptions options;
  /// Whether the process's interrupts go to `stop` already.
  bool catching = false;
  /// What the last export was meant to write and did not, for the line of
  /// an interruption.
  size_t selected = 0;
  size_t not_exported = 0;
  /// What the last pass found, when the caller wants it.
  RunReport* report = nullptr;
  /// What the caller remembers of the last export, when it keeps that.
  ExportMemory* memory = nullptr;
};

/// What the workers of one export share. `MayStart` is the one place where
/// a worker asks whether it may start another entry: once the export is
/// stopped (the store changed, a read failed, or an interrupt asked to
/// stop), no entry starts and those in progress finish.
struct SharedExport {
  const StoreIndex* index;
  StoreFile* store;
  ExportContext* context;
  const StopFlag* interrupt;
  /// With a memory: the blocks passed over (else empty), and what became
  /// of each block, each written by the worker that took it.
  std::vector<bool> skip;
  std::vector<BlockOutcome>* outcomes = nullptr;

  std::atomic<size_t> next_block{0};
  /// Entries exported so far; the others of the index were not.
  std::atomic<size_t> exported{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards end and err
  ExportEnd end = ExportEnd::Done;
  std::string err;

  bool MayStart() const {
    return !stopped.load(std::memory_order_relaxed) &&
           !StopRequested(*interrupt);
  }

  /// Entries the export is meant to write: all of the list, or those the
  /// filter selected (each a block of its own).
  size_t Selected() const { return index->selected; }

  void Stop(ExportEnd why, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    // A read failure is reported over a change: it ends the run.
    if (end != ExportEnd::ReadFailed) {
      end = why;
      err = text;
    }
    stopped.store(true);
  }
};

/// Reads `block` into `buffer` and checks its bytes against the index:
/// Done, Changed, or ReadFailed with `err` set.
ExportEnd ReadBlock(StoreFile* store, const EntryBlock& block,
                    AlignedBuffer* buffer, std::string* err) {
  buffer->Resize(block.size);
  size_t got = 0;
  if (!store->ReadAt(block.offset, buffer->data(), buffer->size(), &got, err))
    return ExportEnd::ReadFailed;
  if (got != buffer->size() || ChecksumOf(buffer->view()) != block.checksum)
    return ExportEnd::Changed;
  return ExportEnd::Done;
}

/// One worker's way through the blocks: it takes the next block that no
/// worker has taken, reads it into its own buffer and checks it, then hands
/// out its entries.
struct BlockCursor {
  explicit BlockCursor(SharedExport* shared) : shared(shared) {}

  /// Reads the next entry to export into `entry`; false when there is none
  /// or the export was stopped.
  bool Next(Certificate* entry) {
    if (!shared->MayStart()) return false;
    while (left == 0) {
      if (!TakeBlock()) return false;
    }
    --left;
    if (!reader.Next(entry)) {
      // Only bytes other than the checked ones can fail to read.
      shared->Stop(ExportEnd::Changed, "");
      return false;
    }
    return true;
  }

  bool TakeBlock() {
    const std::vector<EntryBlock>& blocks = shared->index->blocks;
    size_t b = shared->next_block.fetch_add(1, std::memory_order_relaxed);
    if (b >= blocks.size()) return false;
    const EntryBlock& block = blocks[b];
    if (!shared->skip.empty() && shared->skip[b]) {
      // Its files are as the last export left them: nothing to do.
      shared->exported.fetch_add(block.count, std::memory_order_relaxed);
      return true;
    }
    ClearTexts(&arena);
    std::string err;
    ExportEnd read = ReadBlock(shared->store, block, &buffer, &err);
    if (read != ExportEnd::Done) {
      shared->Stop(read, err);
      return false;
    }
    reader = EntryReader(buffer.view(), &arena);
    left = block.count;
    current = b;
    if (shared->outcomes != nullptr) {
      BlockOutcome& outcome = (*shared->outcomes)[b];
      outcome.key = KeyOf(block);
      outcome.clean = true;
    }
    return true;
  }

  /// Notes the entry just exported, `clean` or not, in its block's outcome.
  void Done(const Certificate& entry, bool clean) {
    if (shared->outcomes == nullptr) return;
    BlockOutcome& outcome = (*shared->outcomes)[current];
    outcome.names.push_back(FileNameHash(entry.Domain.Main));
    outcome.clean = outcome.clean && clean;
  }

  SharedExport* shared;
  /// Page-aligned: the kernel's copy into it runs at full speed.
  AlignedBuffer buffer;
  std::deque<std::string> arena;
  EntryReader reader{{}, nullptr};
  size_t left = 0;
  size_t current = 0;  ///< the block `reader` reads
};

void ExportLoop(SharedExport* shared) {
  BlockCursor cursor(shared);
  Certificate entry;
  while (cursor.Next(&entry)) {
    cursor.Done(entry, DecodeAndWrite(entry, shared->context));
    shared->exported.fetch_add(1, std::memory_order_relaxed);
  }
}

/// Plans which blocks of `index` the export passes over, from what
/// `memory` recalls (the outcomes of those it passes over are put in
/// `outcomes`); reads the blocks it does not recall for their main names.
/// Leaves `skip` empty when it recalls none.
ExportEnd PlanWithMemory(const StoreIndex& index, StoreFile* store,
                         const ExportMemory& memory, std::vector<bool>* skip,
                         std::vector<BlockOutcome>* outcomes,
                         std::string* err) {
  const size_t n = index.blocks.size();
  std::vector<const BlockOutcome*> recalled(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    recalled[i] = Recall(memory, KeyOf(index.blocks[i]));
    any = any || recalled[i] != nullptr;
  }
  if (!any) return ExportEnd::Done;
  std::vector<std::vector<size_t>> fresh(n);
  AlignedBuffer buffer;
  std::deque<std::string> arena;
  Certificate entry;
  for (size_t i = 0; i < n; ++i) {
    if (recalled[i] != nullptr) continue;
    ExportEnd read = ReadBlock(store, index.blocks[i], &buffer, err);
    if (read != ExportEnd::Done) return read;
    EntryReader reader(buffer.view(), &arena);
    for (size_t e = 0; e < index.blocks[i].count; ++e) {
      if (!reader.Next(&entry)) return ExportEnd::Changed;
      fresh[i].push_back(FileNameHash(entry.Domain.Main));
    }
    ClearTexts(&arena);
  }
  *skip = PlanSkips(recalled, fresh);
  for (size_t i = 0; i < n; ++i)
    if ((*skip)[i]) (*outcomes)[i] = *recalled[i];
  return ExportEnd::Done;
}

/// Puts into `memory` the clean blocks of `outcomes` that were exported
/// whole; forgets everything when the sync failed or dropped a file.
void Keep(std::vector<BlockOutcome> outcomes, bool synced,
          ExportMemory* memory) {
  if (!synced) {
    Forget(memory);
    return;
  }
  for (BlockOutcome& outcome : outcomes)
    outcome.clean = outcome.clean && outcome.names.size() == outcome.key.count;
  *memory = Remember(std::move(outcomes));
}

/// Exports the indexed entries: unfiltered on the run's workers, threads
/// that take blocks as they go; filtered on this thread alone, in store
/// order, each entry finished before the next. Sets the run's
/// `not_exported` to the entries meant to be written that were not.
ExportEnd ExportIndexed(const StoreIndex& index, StoreFile* store,
                        RunState* run, std::string* err) {
  run->not_exported = index.selected;
  if (index.blocks.empty()) return ExportEnd::Done;
  std::vector<BlockOutcome> outcomes;
  std::vector<bool> skip;
  if (run->memory != nullptr) {
    outcomes.resize(index.blocks.size());
    ExportEnd planned =
        PlanWithMemory(index, store, *run->memory, &skip, &outcomes, err);
    if (planned != ExportEnd::Done) return planned;
  }
  NameLocks locks;
  ExportContext context{run->disk, run->log, &locks, store->identity};
  context.changed = run->changed;
  SharedExport shared;
  shared.index = &index;
  shared.store = store;
  shared.context = &context;
  shared.interrupt = run->stop;
  run->disk->SetStop(run->stop);
  run->disk->SetWaitNotice([log = run->log] { LogFolderWait(log); });
  shared.skip = std::move(skip);
  if (run->memory != nullptr) shared.outcomes = &outcomes;
  size_t threads =
      !run->options.filter.empty()
          ? 1
          : std::min<size_t>(static_cast<size_t>(std::max(run->workers, 1)),
                             index.blocks.size());
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(ExportLoop, &shared);
  ExportLoop(&shared);
  for (std::thread& t : pool) t.join();
  // However the export ended, what it wrote is on disk before the run
  // reports and the process exits; a run that wrote nothing syncs nothing.
  bool synced = true;
  if (context.written.load()) {
    std::string sync_err;
    if (!run->disk->Sync(&sync_err)) {
      synced = false;
      for (size_t at = 0; at <= sync_err.size();) {
        size_t end = std::min(sync_err.find('\n', at), sync_err.size());
        Log(run->log, LogLevel::Error, sync_err.substr(at, end - at));
        at = end + 1;
      }
    }
    std::vector<std::string> dropped = run->disk->TakeDropped();
    synced = synced && dropped.empty();
    if (run->changed != nullptr) run->changed->Drop(dropped);
  }
  if (run->memory != nullptr) Keep(std::move(outcomes), synced, run->memory);
  // Entries whose new contents a stop dropped were not exported either.
  run->not_exported =
      shared.Selected() - shared.exported.load() + run->disk->TakeAbandoned();
  *err = shared.err;
  return shared.end;
}

/// Checks `store`, of `size` bytes where known, as `options` ask and fills
/// `index`, reading it a piece at a time on this thread, and a store of a
/// few pieces or more in two parts where a second core is free for the
/// other (CheckStoreInParts). A sequential store is read as it arrives, and
/// the bytes of the blocks are kept and `store` turned into a store over
/// them, for the export to read.
CheckResult Check(std::unique_ptr<StoreFile>* store, uint64_t size,
                  CheckOptions* options, StoreIndex* index, std::string* err) {
  try {
    if (!(*store)->sequential && size >= 4 * kPieceSize && UsableCores() >= 2)
      return CheckStoreInParts(store->get(), size, *options, index, err,
                               {.piece_size = kPieceSize});
    ReadInTurn source(store->get(), kPieceSize);
    if (!(*store)->sequential) return CheckStore(&source, *options, index, err);
    KeptBytes kept;
    options->keep = &kept;
    CheckResult checked = CheckStore(&source, *options, index, err);
    options->keep = nullptr;
    if (checked == CheckResult::Valid)
      *store = KeptStore(*index, std::move(kept), (*store)->identity);
    return checked;
  } catch (const std::bad_alloc&) {
    *err = "out of memory";
    return CheckResult::Invalid;
  }
}

void Fatal(ConsoleLog* log, const char* what, const std::string& path,
           const std::string& err) {
  Log(log, LogLevel::Fatal,
      std::string("Unable to ") + what + " file '" + path + "', error: " + err);
}

/// How one pass over the store ended.
enum class PassEnd {
  Done,
  Changed,     ///< it changed while it was read; it stands still now
  ReadFailed,  ///< reading a block failed after exports began
  Unreadable,  ///< it could not be opened or checked
  Invalid,     ///< it does not decode, and stood still while it was read
};

/// Opens the store, checks it and exports the selected entries. A store
/// that changed is waited for until it stands still again when `settle`
/// (a change seen while the owner still writes would be read half done).
PassEnd ExportPass(RunState* run, bool settle, std::string* err) {
  std::unique_ptr<StoreFile> store =
      run->disk->OpenStore(run->settings.ACMEFile, err);
  if (!store) return PassEnd::Unreadable;
  const StoreSnapshot began = store->Snapshot();
  StoreIndex index;
  CheckResult checked =
      Check(&store, began.open.size, &run->options, &index, err);
  if (checked == CheckResult::Unreadable) return PassEnd::Unreadable;
  if (checked == CheckResult::Invalid) {
    // Its owner may be rewriting it (truncated, then written again): only
    // a store that stood still while it was read is reported.
    if (!began.Known() || WaitUntilStill(store.get(), *run->stop) == began)
      return PassEnd::Invalid;
    run->not_exported = run->selected;
    return PassEnd::Changed;
  }
  if (run->report != nullptr)
    *run->report = {true, index.listed, index.entries, index.selected, {}};
  // Until the first export an interrupt simply ends the process: nothing
  // is written yet.
  if (run->stop->catch_interrupts && !run->catching && !index.blocks.empty()) {
    CatchInterrupts(run->stop);
    run->catching = true;
  }
  ExportEnd end = ExportIndexed(index, store.get(), run, err);
  run->selected = index.selected;
  switch (end) {
    case ExportEnd::Done:
      if (run->report != nullptr) run->report->store = std::move(store);
      return PassEnd::Done;
    case ExportEnd::ReadFailed:
      return PassEnd::ReadFailed;
    case ExportEnd::Changed:
      break;
  }
  if (settle) WaitUntilStill(store.get(), *run->stop);
  return PassEnd::Changed;
}

}  // namespace

int DefaultWorkerCount() {
  // 0 when the count is not known.
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

int Run(const Settings& settings, DiskInterface* disk, ConsoleLog* log,
        int workers, StopFlag* stop, ChangedFiles* changed, RunReport* report,
        ExportMemory* memory) {
  StopFlag never;
  RunState run{.settings = settings,
               .disk = disk,
               .log = log,
               .workers = workers,
               .stop = stop ? stop : &never,
               .changed = changed,
               .options = {.index = true, .filter = settings.DomainToExtract},
               .report = report,
               .memory = memory};
  if (report != nullptr) *report = {};
  const std::string& path = settings.ACMEFile;
  for (int restart = 0;; ++restart) {
    std::string err;
    PassEnd end = ExportPass(&run, restart < kMaxRestarts, &err);
    if (end == PassEnd::Unreadable) {
      Fatal(log, "read", path, err);
      return 1;
    }
    if (end == PassEnd::Invalid) {
      Fatal(log, "parse", path, err);
      return 1;
    }
    // Every export that began has finished both of its files. The flag
    // stays open while the run starts over.
    bool again = end == PassEnd::Changed && restart < kMaxRestarts;
    if (!again || StopRequested(*run.stop)) {
      if (int interrupt = CloseStopFlag(run.stop)) {
        Log(log, LogLevel::Fatal,
            InterruptionMessage(InterruptName(interrupt), run.not_exported,
                                run.selected));
        return 0;
      }
    }
    switch (end) {
      case PassEnd::Done:
        return 0;
      case PassEnd::ReadFailed:
        Fatal(log, "read", path, err);
        return 1;
      default:
        break;
    }
    if (restart == kMaxRestarts) {
      Fatal(log, "read", path,
            "the file kept changing while it was read (" +
                std::to_string(kMaxRestarts + 1) + " times)");
      return 1;
    }
  }
}

}  // namespace certlift
