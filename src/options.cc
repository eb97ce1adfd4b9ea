/*
 * Turns the command line into settings or, after a mistake or a request for help, into the text
 * and status to exit with. One table ties each option's name to its default and to the string in
 * Settings that it fills. Parsing first writes the defaults through those pointers, then
 * overwrites them from the arguments, and the usage text is built from the same table. The
 * Settings object must therefore outlive the table.
 */
#include "options.h"

#include <algorithm>

#include "run.h"

namespace certlift {

namespace {

/// The letter of the backslash escape that `c` has of its own, or 0.
char EscapeLetter(unsigned char c) {
  // The two strings run in parallel: a newline stands at index 5 here, and index 5 of kLetters is
  // 'n'.
  constexpr std::string_view kChars("\"\\\a\b\f\n\r\t\v");
  constexpr std::string_view kLetters("\"\\abfnrtv");
  size_t at = kChars.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : kLetters[at];
}

// Writes two digits even for small values, so byte 0x01 after the prefix "\x" gives "\x01".
void AppendHex(std::string_view prefix, unsigned char c, std::string* out) {
  const char kHexDigits[] = "0123456789abcdef";
  *out += prefix;
  *out += kHexDigits[c >> 4];
  *out += kHexDigits[c & 0xf];
}

OptionOutcome Exit(int status, std::string err) {
  return OptionOutcome{true, status, std::move(err)};
}

}  // namespace

std::vector<Option> RegisterOptions(Settings* settings) {
  std::vector<Option> options = {
      {"acme", "Emplacement du fichiers 'acme.json'", "acme.json",
       &settings->ACMEFile},
      {"domain",
       "Domaine spécifique à extraire. Peut être vide pour tous les extraire",
       "", &settings->DomainToExtract},
  };
  for (const Option& option : options) *option.setting = option.default_value;
  return options;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Zero past the end, so a final 0xc2 falls through to the plain copy.
    unsigned char next = i + 1 < text.size() ? text[i + 1] : 0;
    if (char letter = EscapeLetter(c)) {
      out += '\\';
      out += letter;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex("\\x", c, &out);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      AppendHex("\\u00", next, &out);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Usage(const std::vector<Option>& options,
                  std::string_view program_name) {
  std::vector<const Option*> sorted;
  for (const Option& option : options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out += program_name;
  out += ":\n";
  for (const Option* option : sorted) {
    out += "  -" + option->name + " string\n    \t" + option->help;
    if (!option->default_value.empty())
      out += " (default " + QuoteText(option->default_value) + ")";
    out += '\n';
  }
  return out;
}

// Reads options from the front and stops at "--" or at the first argument that is not an option,
// leaving the rest unread. The last value of a repeated option stands. A failure does not undo
// values assigned before it.
OptionOutcome ParseOptions(const std::vector<std::string>& args,
                           std::string_view program_name, Settings* settings) {
  std::vector<Option> options = RegisterOptions(settings);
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
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + arg);

    std::string_view value;
    bool has_value = false;
    // From 1 on: a name part that starts with "=" was refused above.
    size_t equals = name.find('=', 1);
    if (equals != std::string_view::npos) {
      // Only the first "=" splits, so "-domain=a=b" gives "a=b". "-domain=" gives an empty value
      // and does not take the next argument.
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }

    auto option =
        std::find_if(options.begin(), options.end(),
                     [name](const Option& o) { return o.name == name; });
    if (option == options.end()) {
      if (name == "h" || name == "help")
        return Exit(0, Usage(options, program_name));
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (next == args.size())
        return fail("flag needs an argument: -" + std::string(name));
      // Taken as it stands, even when it begins with "-".
      value = args[next++];
    }
    option->setting->assign(value);
  }
  return OptionOutcome{};
}

}  // namespace certlift
