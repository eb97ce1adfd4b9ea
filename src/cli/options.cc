/*
 * Turns command-line arguments into settings by way of a table of options. A Register function
 * resets the settings to their defaults and returns a table that points into them;
 * ParseOptionTable walks the arguments and writes through those pointers. The outcome either lets
 * the run start or carries an exit status with the text to print, built by Usage from the same
 * table. The duration functions serve -timeout: one reads its value, the other words its default.
 */
#include "cli/options.h"

#include <algorithm>

#include "cli/escape.h"
#include "cli/settings.h"

namespace certlift {

namespace {

OptionOutcome Exit(int status, std::string err) {
  return OptionOutcome{true, status, std::move(err)};
}

}  // namespace

// The returned table holds pointers into `settings`, which must outlive it and stay where it is.
std::vector<Option> RegisterOptions(Settings* settings) {
  const Settings defaults;
  std::vector<Option> options = {
      {"acme", "Emplacement du fichiers 'acme.json'", defaults.ACMEFile,
       &settings->ACMEFile},
      {"domain",
       "Domaine spécifique à extraire. Peut être vide pour tous les extraire",
       defaults.DomainToExtract, &settings->DomainToExtract},
  };
  // Overwrites whatever the settings held, so an option absent from the command line ends up at
  // its default.
  for (const Option& option : options) *option.setting = option.default_value;
  return options;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(text, true, &out);
  out += '"';
  return out;
}

std::string Usage(const std::vector<Option>& options,
                  std::string_view program_name) {
  std::vector<const Option*> sorted;
  for (const Option& option : options) sorted.push_back(&option);
  // Sorts pointers, which leaves the table in its order of registration.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out += program_name;
  out += ":\n";
  for (const Option* option : sorted) {
    out += "  -" + option->name;
    // A flag takes no value, so its entry names no kind.
    if (option->flag == nullptr) out += " " + option->kind;
    out += "\n    \t" + option->help;
    // Quoted, a string default shows its control characters as escapes; a duration stands bare, as
    // in (default 1m0s).
    if (!option->default_value.empty())
      out += " (default " +
             (option->kind == "string" ? QuoteText(option->default_value)
                                       : option->default_value) +
             ")";
    out += '\n';
  }
  return out;
}

// Adds up pairs of number and unit: "1h30m" gives 3600000 + 1800000 = 5400000. `millis` is written
// only on success, so a refused text leaves the caller's value alone.
bool ParseDurationMillis(std::string_view text, int64_t* millis) {
  struct Unit {
    std::string_view name;
    double millis;
  };
  // Longest names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {
      {"ns", 1e-6}, {"us", 1e-3}, {"\xc2\xb5s", 1e-3}, {"ms", 1},
      {"s", 1e3},   {"m", 6e4},   {"h", 3.6e6}};
  // Zero may stand without a unit; "90" finds none below and is refused.
  if (text == "0") {
    *millis = 0;
    return true;
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double total = 0;
  while (!text.empty()) {
    size_t digits = 0, dot = 0;
    // The scan stops at a second dot with `dot` at 2, which refuses "1.2.3s". A minus sign is no
    // digit, so "-1s" stops at once with `digits` at 0.
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') ||
            (text[digits] == '.' && ++dot == 1)))
      ++digits;
    if (digits == 0 || dot > 1 || text.substr(0, digits) == ".") return false;
    double number = std::stod(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    const Unit* unit = nullptr;
    // Keeps the longest name that matches, so "5ms" is read as milliseconds although "m" matches
    // too.
    for (const Unit& u : kUnits)
      if (text.starts_with(u.name) &&
          (unit == nullptr || u.name.size() > unit->name.size()))
        unit = &u;
    if (unit == nullptr) return false;
    text.remove_prefix(unit->name.size());
    total += number * unit->millis;
  }
  // Go's longest duration, 2562047h47m16.854775807s: what its own parser
  // refuses as too long is refused here too.
  if (total > 9223372036854.775807) return false;
  *millis = static_cast<int64_t>(total);
  return true;
}

// Larger units bring the smaller ones with them, even at zero: 7200000 gives "2h0m0s". For 3723500
// the parts are 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and a fraction of 500, hence
// "1h2m3.5s".
std::string FormatDuration(int64_t millis) {
  if (millis == 0) return "0s";
  if (millis < 1000) return std::to_string(millis) + "ms";
  std::string out;
  if (millis >= 3600000) out += std::to_string(millis / 3600000) + "h";
  if (millis >= 60000) out += std::to_string(millis / 60000 % 60) + "m";
  out += std::to_string(millis / 1000 % 60);
  if (int64_t fraction = millis % 1000) {
    // Adding 1000 keeps the leading zeros: 10 becomes "1010", then "010", then "01", so 61010 ends
    // in "1.01s". The fraction is not zero here, so stripping zeros stops at a digit.
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

namespace {

// Fits ParseDurationMillis to the signature of Option::parse; `to` must point to an int64_t.
bool ParseTimeout(std::string_view value, void* to) {
  return ParseDurationMillis(value, static_cast<int64_t*>(to));
}

}  // namespace

std::vector<Option> RegisterWatchOptions(WatchSettings* settings) {
  std::vector<Option> options = RegisterOptions(&settings->run);
  const WatchSettings defaults;
  // RegisterOptions resets only `run`; the watcher's own fields are reset here, so that nothing
  // from before the call survives.
  settings->exec.clear();
  settings->timeout_ms = defaults.timeout_ms;
  settings->version = false;
  settings->once = false;
  options.push_back(Option{"exec",
                           "Programme lancé tel quel après chaque export qui a "
                           "changé des fichiers, avec le reste de la ligne "
                           "pour arguments ; {} y est remplacé par les noms "
                           "de ces fichiers",
                           "", nullptr, &settings->exec});
  // The default text serves the usage alone, the number having been stored above. With `parse`
  // set, the null `setting` is not touched.
  Option timeout{"timeout",
                 "Durée au-delà de laquelle le programme de -exec est arrêté",
                 FormatDuration(defaults.timeout_ms), nullptr};
  timeout.parse = ParseTimeout;
  timeout.parse_to = &settings->timeout_ms;
  timeout.kind = "duration";
  options.push_back(timeout);
  Option once{"once",
              "Exporte une seule fois, lance le programme de -exec si des "
              "fichiers ont changé, puis quitte",
              "", nullptr};
  once.flag = &settings->once;
  options.push_back(once);
  Option version{"version", "Affiche la version et quitte", "", nullptr};
  version.flag = &settings->version;
  options.push_back(version);
  return options;
}

// Registration comes first, as an argument of the call, so the settings are at their defaults
// before parsing. After an option error they keep what earlier arguments set.
OptionOutcome ParseOptions(const std::vector<std::string>& args,
                           std::string_view program_name, Settings* settings) {
  return ParseOptionTable(args, program_name, RegisterOptions(settings));
}

OptionOutcome ParseWatchOptions(const std::vector<std::string>& args,
                                std::string_view program_name,
                                WatchSettings* settings) {
  return ParseOptionTable(args, program_name, RegisterWatchOptions(settings));
}

// For a known option the fields are tried in this order: `flag`, `parse`, `rest`, `setting`. An
// entry with none of the first three needs a valid `setting`, since the value is assigned through
// it.
OptionOutcome ParseOptionTable(const std::vector<std::string>& args,
                               std::string_view program_name,
                               const std::vector<Option>& options) {
  auto fail = [&](const std::string& message) {
    return Exit(2, message + "\n" + Usage(options, program_name));
  };

  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++next;
    if (arg == "--") break;

    std::string_view name(arg);
    // Strips one or two dashes, so "-acme" and "--acme" are the same; a third is left in the name
    // and refused.
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + arg);

    std::string_view value;
    bool has_value = false;
    // From 1 on: a name part that starts with "=" was refused above.
    size_t equals = name.find('=', 1);
    // Splits at the first "=" only: "-acme=a=b" gives the value "a=b". "-acme=" has a value, an
    // empty one, and does not take the next argument.
    if (equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }

    auto option =
        std::find_if(options.begin(), options.end(),
                     [name](const Option& o) { return o.name == name; });
    if (option == options.end()) {
      // Reached only when the table defines no such option; a value, as in "-help=1", is ignored.
      if (name == "h" || name == "help")
        return Exit(0, Usage(options, program_name));
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (option->flag != nullptr) {
      // As Go's bool flags: "-version" or "-version=true".
      if (has_value && value != "true" && value != "false" && value != "1" &&
          value != "0")
        return fail("invalid boolean value " + QuoteText(value) + " for -" +
                    std::string(name) + ": parse error");
      *option->flag = !has_value || value == "true" || value == "1";
      continue;
    }
    if (!has_value) {
      if (next == args.size())
        return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like: after "-acme", even "--" or "-h" is the value.
      value = args[next++];
    }
    if (option->parse != nullptr) {
      if (!option->parse(value, option->parse_to))
        return fail("invalid value " + QuoteText(value) + " for flag -" +
                    std::string(name) + ": parse error");
      continue;
    }
    if (option->rest == nullptr) {
      option->setting->assign(value);
      continue;
    }
    // Replaces the list, with the value first. For "--exec=reload -x -- y", `next` stands at "-x"
    // and the result is reload, -x, --, y; those arguments are not read as options.
    option->rest->assign(1, std::string(value));
    option->rest->insert(option->rest->end(), args.begin() + next, args.end());
    break;
  }
  return OptionOutcome{};
}

}  // namespace certlift
