// Telling whether anyone but the watcher itself touched the output files
// since it last looked, so that it may trust what it remembers of its last
// export (export/export_memory.h).
#ifndef CERTLIFT_OUTPUT_WATCH_H_
#define CERTLIFT_OUTPUT_WATCH_H_

#include <string>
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

 private:
  int fd_ = -1;
};

}  // namespace certlift

#endif  // CERTLIFT_OUTPUT_WATCH_H_
