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

std::vector<Option> RegisterOptions(Settings* settings) {
  const Settings defaults;
  std::vector<Option> options = {
      {"acme", "Emplacement du fichiers 'acme.json'", defaults.ACMEFile,
       &settings->ACMEFile},
      {"domain",
       "Domaine spécifique à extraire. Peut être vide pour tous les extraire",
       defaults.DomainToExtract, &settings->DomainToExtract},
  };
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

std::vector<Option> RegisterWatchOptions(WatchSettings* settings) {
  std::vector<Option> options = RegisterOptions(&settings->run);
  settings->exec.clear();
  options.push_back(Option{"exec",
                           "Programme lancé après chaque export qui a changé "
                           "des fichiers, avec le reste de la ligne pour "
                           "arguments, suivi des noms de ces fichiers",
                           "", nullptr, &settings->exec});
  return options;
}

OptionOutcome ParseOptions(const std::vector<std::string>& args,
                           std::string_view program_name, Settings* settings) {
  return ParseOptionTable(args, program_name, RegisterOptions(settings));
}

OptionOutcome ParseWatchOptions(const std::vector<std::string>& args,
                                std::string_view program_name,
                                WatchSettings* settings) {
  return ParseOptionTable(args, program_name, RegisterWatchOptions(settings));
}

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
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + arg);

    std::string_view value;
    bool has_value = false;
    // From 1 on: a name part that starts with "=" was refused above.
    size_t equals = name.find('=', 1);
    if (equals != std::string_view::npos) {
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
      value = args[next++];
    }
    if (option->rest == nullptr) {
      option->setting->assign(value);
      continue;
    }
    option->rest->assign(1, std::string(value));
    option->rest->insert(option->rest->end(), args.begin() + next, args.end());
    break;
  }
  return OptionOutcome{};
}

}  // namespace certlift
