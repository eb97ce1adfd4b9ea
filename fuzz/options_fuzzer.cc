// Feeds arbitrary command lines to the option parser (the input split at
// NUL bytes, which no real argument holds; the first piece is the program
// name) and compares the outcome with one worked out rule by rule: the
// settings, the exit status and the exact text for standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/settings.h"

namespace {

// Work fills one of these from the argument list while certlift::ParseOptions fills its own
// outcome and settings, and the entry point aborts when the two disagree. The initial values are
// the result for an empty command line: no exit, status 0, no message, "acme.json" and an empty
// domain. A run that ends in an exit may leave acme or domain already changed, which does no harm
// because the settings are compared only when the parser did not exit.
struct Expected {
  bool exit = false;
  int status = 0;
  std::string err;
  std::string acme = "acme.json";
  std::string domain;
};

std::string UsageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -acme string\n"
         "    \tEmplacement du fichiers 'acme.json' (default \"acme.json\")\n"
         "  -domain string\n"
         "    \tDomaine spécifique à extraire. Peut être vide pour tous les "
         "extraire\n";
}

Expected Work(const std::vector<std::string>& args,
              const std::string& program) {
  Expected e;
  // Captures e by reference and returns a copy, so each caller can end Work with a single return.
  auto error = [&](const std::string& message) {
    e.exit = true;
    e.status = 2;
    e.err = message + "\n" + UsageOf(program);
    return e;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // A lone "-" has size 1 and so ends the options just as a plain word does.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: the end
    ++i;
    if (arg == "--") break;
    std::string rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=')
      return error("bad flag syntax: " + arg);
    std::string name = rest, value;
    bool has_value = false;
    // Only the first "=" separates, so "-acme=a=b" gives the name "acme" and the value "a=b".
    size_t equals = rest.find('=', 1);
    if (equals != std::string::npos) {
      name = rest.substr(0, equals);
      value = rest.substr(equals + 1);
      has_value = true;
    }
    if (name != "acme" && name != "domain") {
      if (name == "h" || name == "help") {
        e.exit = true;
        e.status = 0;
        e.err = UsageOf(program);
        return e;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i == args.size()) return error("flag needs an argument: -" + name);
      // The next argument is the value whatever it looks like: "-acme -domain" sets acme to
      // "-domain".
      value = args[i++];
    }
    (name == "acme" ? e.acme : e.domain) = value;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = input.find('\0', start);
    // When no NUL is left, end is npos and the count is larger than what remains, which substr
    // cuts to the end of the input. Empty input still yields one empty piece, so args.front()
    // below exists.
    args.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string program = args.front();
  args.erase(args.begin());

  certlift::Settings settings;
  // Starting from other text shows up a parser that leaves a setting unset instead of giving it
  // its default.
  settings.ACMEFile = "left over";
  settings.DomainToExtract = "left over";
  certlift::OptionOutcome got =
      certlift::ParseOptions(args, program, &settings);
  Expected want = Work(args, program);
  if (got.exit != want.exit || got.status != want.status ||
      got.err != want.err) {
    fprintf(
        stderr,
        "outcome: exit %d status %d, expected exit %d status %d\n%s\n---\n%s\n",
        got.exit, got.status, want.exit, want.status, got.err.c_str(),
        want.err.c_str());
    abort();
  }
  if (!got.exit && (settings.ACMEFile != want.acme ||
                    settings.DomainToExtract != want.domain)) {
    fprintf(stderr, "settings '%s' '%s', expected '%s' '%s'\n",
            settings.ACMEFile.c_str(), settings.DomainToExtract.c_str(),
            want.acme.c_str(), want.domain.c_str());
    abort();
  }
  return 0;
}
