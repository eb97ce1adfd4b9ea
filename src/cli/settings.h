// The process-wide settings, with their defaults.
#ifndef CERTLIFT_SETTINGS_H_
#define CERTLIFT_SETTINGS_H_

#include <string>

namespace certlift {

/// Written once by the option step, which takes the defaults from here, and
/// only read afterwards.
struct Settings {
  std::string ACMEFile = "acme.json";
  /// Empty: export every entry.
  std::string DomainToExtract;
};

}  // namespace certlift

#endif  // CERTLIFT_SETTINGS_H_
