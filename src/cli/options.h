// The command line: the option table, its parser and the usage text.
#ifndef CERTLIFT_OPTIONS_H_
#define CERTLIFT_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"

namespace certlift {

/// One registered option; every option takes a text value.
struct Option {
  std::string name;
  std::string help;
  /// The default as registered, kept apart from the setting so that the
  /// usage shows it even after the command line has changed the setting.
  std::string default_value;
  std::string* setting;
  /// When set, the arguments after the option's value are not parsed but
  /// go here, and parsing ends.
  std::vector<std::string>* rest = nullptr;
  /// When set, the option takes no value: it sets this (a Go bool flag).
  bool* flag = nullptr;
  /// When set, the value is checked and stored by this instead of
  /// `setting`; it returns false for a value it refuses.
  bool (*parse)(std::string_view value, void* to) = nullptr;
  void* parse_to = nullptr;
  /// The value's kind in the usage; a string's default is quoted there.
  std::string kind = "string";
};

/// Registers acme and domain, in that order, and writes each default into
/// its setting.
std::vector<Option> RegisterOptions(Settings* settings);

/// "Usage of PROGRAM:" and one entry per option, sorted by name.
std::string Usage(const std::vector<Option>& options,
                  std::string_view program_name);

/// `text` in double quotes, with backslash escapes for quotes, backslashes
/// and control characters.
std::string QuoteText(std::string_view text);

/// What the option step decided.
struct OptionOutcome {
  /// True: end the process with `status` instead of starting the run.
  bool exit = false;
  /// 0 after a help request, 2 after an option error.
  int status = 0;
  /// The text for standard error: the error message and its newline if
  /// any, then the usage. Empty when the run starts.
  std::string err;
};

/// Parses `args` (the process arguments without the program name) into
/// the settings of `options`. Parsing stops at the first argument that is
/// not an option, at a lone "-", after "--" and after the value of an
/// option that takes the rest. `program_name` only appears in the usage
/// heading.
OptionOutcome ParseOptionTable(const std::vector<std::string>& args,
                               std::string_view program_name,
                               const std::vector<Option>& options);

/// Registers the options into `settings` and parses `args` (the process
/// arguments without the program name) into them. Parsing stops at the
/// first argument that is not an option, at a lone "-" and after "--".
/// `program_name` only appears in the usage heading.
OptionOutcome ParseOptions(const std::vector<std::string>& args,
                           std::string_view program_name, Settings* settings);

/// Reads a duration as Go writes it ("90s", "2m", "1h30m", "500ms",
/// "1.5s"; units ns, us, ms, s, m, h) into whole milliseconds, rounded
/// down; false for anything else, or a negative duration.
bool ParseDurationMillis(std::string_view text, int64_t* millis);

/// A duration as Go writes it: "500ms", "1m0s", "1m30.5s", "2h0m0s".
std::string FormatDuration(int64_t millis);

/// Registers certlift's options, timeout, version and exec (which takes the
/// rest of the command line as the program and its arguments) into
/// `settings`.
std::vector<Option> RegisterWatchOptions(WatchSettings* settings);

/// Parses certlift-watch's arguments into `settings`, by certlift's rules.
OptionOutcome ParseWatchOptions(const std::vector<std::string>& args,
                                std::string_view program_name,
                                WatchSettings* settings);

}  // namespace certlift

#endif  // CERTLIFT_OPTIONS_H_
