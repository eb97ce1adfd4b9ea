// Fakes shared by the unit tests: a disk in memory and a captured log.
#ifndef CERTLIFT_TEST_SUPPORT_H_
#define CERTLIFT_TEST_SUPPORT_H_

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/console_log.h"
#include "platform/disk_interface.h"

namespace certlift {

/// Files in memory. Reads and writes are recorded; a name listed in
/// `failures` fails to open for writing with that text. Every name is a
/// file of its own: there are no links, and no write is refused as the
/// store. A file whose content would not change is not written. A store
/// opened with OpenStore reads the file's content as it is at each read, so
/// a test may change it while a run reads it.
struct VirtualDisk : DiskInterface {
  std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                       std::string* err) override;
  bool OpenOutput(const std::string& name, std::string_view data,
                  FileAccess access, const FileIdentity& store, OutputFile* out,
                  std::string* err) override;
  bool Commit(OutputFile* out, std::string* err) override;
  void Abandon(OutputFile* out) override;
  bool HoldsContent(const std::string& name) override;
  bool Sync(std::string* err) override;

  std::mutex mutex;
  std::map<std::string, std::string> files;
  std::map<std::string, FileAccess> access;
  std::map<std::string, std::string> failures;
  /// Every successful write, in order.
  std::vector<std::string> writes;
  /// For each Sync, how many writes there were before it.
  std::vector<size_t> syncs;
  /// A path listed here opens, but every ReadAt on it from the given
  /// number of reads on fails with the text.
  std::map<std::string, std::pair<int, std::string>> read_failures;
  /// Reads at offsets so far, of any store.
  int reads_at = 0;
  /// OpenOutput calls so far, failed ones too.
  int opens = 0;
  /// Names whose files a watch of the output folder would not see change
  /// (OutputFile::watched); every other one it would.
  std::set<std::string> unwatched;
  /// Called, without the lock, after each successful write with its name.
  std::function<void(const std::string& name)> after_write;

 private:
  /// The names that OpenOutput made and no Commit or Abandon closed yet.
  std::set<std::string> created_;
};

/// A logger whose lines are kept instead of printed, stamped with a fixed
/// time.
struct CapturedLog {
  CapturedLog();
  /// The messages with tag and stamp removed, in order.
  std::vector<std::string> Messages();

  ConsoleLog log;
  std::vector<std::string> lines;
};

/// Base64 of `bytes`, for building stores.
std::string Base64Encode(std::string_view bytes);

/// A fresh empty directory that is the working directory while this lives;
/// removed with its content afterwards.
struct ScopedTempDir {
  ScopedTempDir();
  ~ScopedTempDir();

  std::filesystem::path path;

 private:
  std::filesystem::path previous_;
};

/// The path named by the UTF-8 text `name`, on every system.
std::filesystem::path Utf8Path(std::string_view name);

/// The content of the file at `path`, or "<missing>".
std::string ReadBytes(const std::filesystem::path& path);

}  // namespace certlift

#endif  // CERTLIFT_TEST_SUPPORT_H_
