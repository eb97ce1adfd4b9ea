// The export of one store entry into its certificate and key files.
#ifndef CERTLIFT_EXPORT_H_
#define CERTLIFT_EXPORT_H_

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/disk_interface.h"
#include "store/acme.h"

namespace certlift {

struct ConsoleLog;

/// Keeps two exports of one main name from writing at the same time. Names
/// share a lock by hash, so the set stays small and never allocates.
struct NameLocks {
  /// The lock for the main name `main`; every spelling the file system
  /// takes for the same files gets the same lock.
  std::mutex& For(std::string_view main);

 private:
  std::mutex locks_[64];
};

/// The names of the files whose content the exports of a run changed,
/// gathered from all of its threads.
struct ChangedFiles {
  void Add(const std::string& name);
  /// Takes back the names of files that kept their old content after all.
  void Drop(const std::vector<std::string>& dropped);
  /// The names gathered so far, sorted and each once; empties the set.
  std::vector<std::string> Take();
  /// A changed file was written in place, for `why` (OutputFile::in_place).
  void AddInPlace(const std::string& name, const std::string& why);
  /// The files written in place so far, with why, sorted by name; empties
  /// the list.
  std::vector<std::pair<std::string, std::string>> TakeInPlace();

 private:
  std::mutex mutex_;  // guards names_ and in_place_
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> in_place_;
};

/// What all exports of a run share.
struct ExportContext {
  DiskInterface* disk;
  ConsoleLog* log;
  NameLocks* locks;
  /// The store file, which no output may overwrite.
  FileIdentity store;
  /// Set once a file was written (or a write of one was tried).
  std::atomic<bool> written{false};
  /// Where the names of the files written whole with new content go, when
  /// someone wants them.
  ChangedFiles* changed = nullptr;
};

/// Whether `name` is a plain file name in the working directory: no path
/// separator, drive colon or NUL, and no device name of the system.
bool IsPlainFileName(std::string_view name);

/// Writes the entry's decoded certificate to "<main>.crt" and its decoded
/// key to "<main>.key", both on the calling thread. Both texts are decoded
/// and both new contents written beside the files before either file
/// changes; when one of them fails, the other is not changed either, unless
/// neither holds content yet (a first export). Files whose content would not
/// change are left alone. Holds the main name's lock while writing, so entries
/// sharing a main name are written one at a time. Every failure is logged at
/// error level. Returns whether the entry is clean: nothing was logged and
/// both files now hold its content, each one a watch on the output folder
/// sees every change of (OutputFile::watched).
bool DecodeAndWrite(const Certificate& entry, ExportContext* context);

}  // namespace certlift

#endif  // CERTLIFT_EXPORT_H_
