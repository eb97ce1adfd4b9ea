// The extraction run: check the store, select entries, export them.
#ifndef CERTLIFT_RUN_H_
#define CERTLIFT_RUN_H_

#include <memory>

#include "cli/settings.h"

namespace certlift {

struct ChangedFiles;
struct ConsoleLog;
struct DiskInterface;
struct ExportMemory;
struct StopFlag;
struct StoreFile;

/// What the last pass of a run found in the store, for a caller that
/// speaks of it.
struct RunReport {
  /// Whether the store was read and decoded.
  bool decoded = false;
  /// Whether it has the resolver's list of entries.
  bool listed = false;
  size_t entries = 0;
  size_t selected = 0;
  /// The store file that a finished export read, still open: a caller
  /// that keeps it holds the file, so that a store renamed over it later
  /// is freed when the caller lets go of it, not before.
  std::unique_ptr<StoreFile> store;
};

/// Checks the store, exports the selected entries with `workers` threads
/// and returns the exit status: 1 after the fatal line for a store that
/// cannot be read, that cannot be decoded although it stood still while it
/// was read (nothing written), that fails to read after exports began, or
/// that keeps changing (a store that changed while it was checked or
/// exported is read again once it stands still, at most three times over);
/// else 0, also when single files failed. Once `stop` is raised no further
/// entry is started; the run finishes those in progress, closes `stop`, logs
/// the fatal line that says how many entries were not exported and returns 0,
/// leaving it to the caller to end the process. The names of the files
/// whose content the run changed are added to `changed` when given, and
/// what it found is put in `report`. With a `memory` of the last export, the
/// blocks it holds are neither read nor compared with the files (they count
/// as exported, unchanged), and it is left holding this export's clean
/// blocks (export_memory.h); the caller must forget it whenever anyone else
/// may have touched the output files.
int Run(const Settings& settings, DiskInterface* disk, ConsoleLog* log,
        int workers, StopFlag* stop = nullptr, ChangedFiles* changed = nullptr,
        RunReport* report = nullptr, ExportMemory* memory = nullptr);

/// The number of worker threads a run uses on this machine: one per
/// processor the system counts, and at least two.
int DefaultWorkerCount();

}  // namespace certlift

#endif  // CERTLIFT_RUN_H_
