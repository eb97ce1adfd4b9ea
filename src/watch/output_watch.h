// Telling whether anyone but the watcher itself touched the output files
// since it last looked, so that it may trust what it remembers of its last
// export (export/export_memory.h).
#ifndef CERTLIFT_OUTPUT_WATCH_H_
#define CERTLIFT_OUTPUT_WATCH_H_

#include <stdint.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace certlift {

/// Watches the output folder (the working directory) for changes of output
/// files: names ending in ".crt" or ".key" written, changed in mode or
/// owner, made, removed or renamed; and the folder itself going. Where the
/// platform has no such watch (Windows), it is never active, and the
/// watcher compares every file on every export.
struct OutputWatch {
  OutputWatch() = default;
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
  ~OutputWatch();

  /// Starts watching the working directory; false where it cannot.
  bool Start();

  /// Whether the watch runs: only then may a memory of the last export be
  /// trusted.
  bool active() const { return fd_ >= 0; }

  /// Reads the news waiting, without blocking, and returns whether the
  /// output files stood still: no event of an output name but a file of
  /// `own` (those this process just put in place) taking its name and being
  /// closed after writing, no lost events, the folder still in place.
  /// `own` is sorted, as ChangedFiles::Take gives it. Once
  /// the folder went, the watch is no longer active.
  bool Untouched(const std::vector<std::string>& own = {});

  /// Whether, by the news read so far, every new file named as a run names
  /// them (IsNewFileName) that was made in the folder since the last call
  /// went again (renamed or removed), and no news was lost: a listing of
  /// what runs left behind there, made before, still holds. Starts over.
  bool TakeTidy();

 private:
  /// Follows the new files named as a run names them, by one event.
  void NoteNewFile(uint32_t mask, std::string_view name);

  int fd_ = -1;
  /// New files made since the last TakeTidy and still there.
  std::set<std::string> made_;
  /// News of such files was lost, or there were too many to follow.
  bool made_lost_ = false;
};

}  // namespace certlift

#endif  // CERTLIFT_OUTPUT_WATCH_H_
