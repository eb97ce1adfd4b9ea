// The process-wide settings, with their defaults.
#ifndef CERTLIFT_SETTINGS_H_
#define CERTLIFT_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace certlift {

/// Written once by the option step, which takes the defaults from here, and
/// only read afterwards.
struct Settings {
  std::string ACMEFile = "acme.json";
  /// Empty: export every entry.
  std::string DomainToExtract;
};

/// What certlift-watch is told: what each run reads and exports, and the
/// program to start after an export that changed files.
struct WatchSettings {
  Settings run;
  /// The program and its arguments, run as given; empty: none.
  std::vector<std::string> exec;
  /// How long the program may run before its process group is ended.
  int64_t timeout_ms = 60000;
  /// -once: export once, run the program if files changed, and end.
  bool once = false;
  /// -version: print the version and end.
  bool version = false;
};

}  // namespace certlift

#endif  // CERTLIFT_SETTINGS_H_
