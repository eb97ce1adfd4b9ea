/*
 * Checks the option tables, the usage text, quoting, durations and both parsers. The parser tests
 * run tables of cases: each row gives the arguments, the expected outcome and the settings that
 * should result, with member defaults standing for what an option leaves alone. Settings are
 * filled with a marker before the parse, which shows that registration resets them. Error cases
 * compare the whole text, message and usage together, so a change to a help text must be made in
 * the expected usage as well.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include "cli/settings.h"

namespace certlift {
namespace {

// The help texts as UTF-8 bytes, spelled out so that a source file saved in
// another encoding cannot pass.
const std::string kUsage =
    "Usage of prog:\n"
    "  -acme string\n"
    "    \tEmplacement du fichiers 'acme.json' (default \"acme.json\")\n"
    "  -domain string\n"
    "    \tDomaine sp\xc3\xa9"
    "cifique \xc3\xa0 extraire. Peut \xc3\xaatre vide pour tous les "
    "extraire\n";

// Covers the registration order, which is acme then domain, and the exact usage text. The domain
// entry has an empty default and so must end without a "(default ...)" part.
TEST(OptionsTest, UsageListsOptionsByNameWithTheirRecordedDefaults) {
  Settings settings;
  std::vector<Option> options = RegisterOptions(&settings);
  ASSERT_EQ(2u, options.size());
  EXPECT_EQ("acme", options[0].name);
  EXPECT_EQ("domain", options[1].name);
  EXPECT_EQ(kUsage, Usage(options, "prog"));

  // Entries are sorted by name whatever the order of registration, and an
  // empty default adds nothing.
  std::string a, b;
  // Registered as zeta, alpha and expected as alpha, zeta. The line break in alpha's default must
  // come out as a backslash and an n, which keeps the entry's text on one line.
  std::vector<Option> reversed = {{"zeta", "last", "", &a},
                                  {"alpha", "first", "x\ny", &b}};
  EXPECT_EQ(
      "Usage of p q:\n"
      "  -alpha string\n    \tfirst (default \"x\\ny\")\n"
      "  -zeta string\n    \tlast\n",
      Usage(reversed, "p q"));
}

TEST(OptionsTest, QuoteTextEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"acme.json", R"("acme.json")"},
      {R"(C:\store "old".json)", R"("C:\\store \"old\".json")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc2\x80|\xc2\x9f", R"("\u0080|\u009f")"},
      // Printable text beyond ASCII stays as it is.
      {"sp\xc3\xa9"
       "cifique \xc2\xa9 \xe2\x82\xac",
       "\"sp\xc3\xa9"
       "cifique \xc2\xa9 \xe2\x82\xac\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.quoted, QuoteText(c.text)) << c.text;
}

// Rows with several arguments also pin the order of reading: "-h" before "-nope" gives help,
// "-nope" before "-h" gives the error, since the first argument that ends the parse decides.
TEST(OptionsTest, ParsesArgumentsIntoSettingsOrEndsTheProcess) {
  // Markers rather than real output; any other outcome in a row is taken as the message of an
  // option error.
  const std::string kRun = "<run>", kHelp = "<help>";
  struct Case {
    std::vector<std::string> args;
    // kRun: the run starts; kHelp: usage alone, status 0; otherwise the
    // message of an option error, status 2.
    std::string outcome;
    // What a row expects when it names no value: the registered defaults, not the "before" that
    // the loop puts in.
    std::string acme = "acme.json";
    std::string domain = "";
  } cases[] = {
      {{}, kRun},
      {{"-acme=s.json"}, kRun, "s.json"},
      {{"--acme=s.json"}, kRun, "s.json"},
      {{"-acme", "s.json"}, kRun, "s.json"},
      {{"--acme", "s.json"}, kRun, "s.json"},
      {{"-acme=a=b"}, kRun, "a=b"},
      {{"-acme="}, kRun, ""},
      {{"-domain=", "-acme", ""}, kRun, ""},
      {{"-domain", "sp\xc3\xa9.example"},
       kRun,
       "acme.json",
       "sp\xc3\xa9.example"},
      // The next argument is the value whatever it looks like.
      {{"-domain", "-acme"}, kRun, "acme.json", "-acme"},
      {{"-acme", "--"}, kRun, "--"},
      {{"-acme", "-h"}, kRun, "-h"},
      {{"-acme", "a.json", "-acme=b.json"}, kRun, "b.json"},
      // Parsing stops at a non-option, a lone "-", an empty argument and
      // after "--"; what follows is ignored.
      {{"-acme", "x.json", "extra", "-domain", "y"}, kRun, "x.json"},
      {{"-", "-acme", "x.json"}, kRun},
      {{"", "-nope"}, kRun},
      {{"--", "-acme", "x.json"}, kRun},
      {{"-domain", "d", "--", "-nope"}, kRun, "acme.json", "d"},
      {{"-h"}, kHelp},
      {{"-help"}, kHelp},
      {{"--help"}, kHelp},
      {{"--h"}, kHelp},
      {{"-help=1"}, kHelp},
      {{"-h="}, kHelp},
      {{"-acme", "x.json", "-h", "-nope"}, kHelp},
      {{"---acme"}, "bad flag syntax: ---acme"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-ACME=a"}, "flag provided but not defined: -ACME"},
      {{"-acme", "x.json", "-nope", "-h"},
       "flag provided but not defined: -nope"},
      {{"-domain"}, "flag needs an argument: -domain"},
      {{"-acme", "a", "--acme"}, "flag needs an argument: -acme"},
  };
  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    Settings settings;
    // If registration failed to write a default, "before" would remain and the rows that leave an
    // option out would fail.
    settings.ACMEFile = settings.DomainToExtract = "before";
    OptionOutcome out = ParseOptions(c.args, "prog", &settings);
    // Settings are compared only when the run starts; after help or an error the test looks at
    // status and text alone.
    if (c.outcome == kRun) {
      EXPECT_FALSE(out.exit) << label;
      EXPECT_EQ("", out.err) << label;
      EXPECT_EQ(c.acme, settings.ACMEFile) << label;
      EXPECT_EQ(c.domain, settings.DomainToExtract) << label;
    } else if (c.outcome == kHelp) {
      EXPECT_TRUE(out.exit) << label;
      EXPECT_EQ(0, out.status) << label;
      EXPECT_EQ(kUsage, out.err) << label;
    } else {
      EXPECT_TRUE(out.exit) << label;
      EXPECT_EQ(2, out.status) << label;
      // The message comes first, on a line of its own, and the full usage follows.
      EXPECT_EQ(c.outcome + "\n" + kUsage, out.err) << label;
    }
  }
}

// Entries stand in order of name, though registration puts -exec and -timeout before -once. The
// flags -once and -version show no kind, and the timeout's default has no quotes because its kind
// is "duration". Literals are split after an escape such as \xa9 where the next letter is a hex
// digit: in "sp\xc3\xa9" "cifique" the c would otherwise be read as part of the escape.
const std::string kWatchUsage =
    "Usage of certlift-watch:\n"
    "  -acme string\n"
    "    \tEmplacement du fichiers 'acme.json' (default \"acme.json\")\n"
    "  -domain string\n"
    "    \tDomaine sp\xc3\xa9"
    "cifique \xc3\xa0 extraire. Peut \xc3\xaatre vide pour tous les "
    "extraire\n"
    "  -exec string\n"
    "    \tProgramme lanc\xc3\xa9 tel quel apr\xc3\xa8s chaque export qui "
    "a chang\xc3\xa9 des fichiers, avec le reste de la ligne pour "
    "arguments ; {} y est remplac\xc3\xa9 par les noms de ces fichiers\n"
    "  -once\n"
    "    \tExporte une seule fois, lance le programme de -exec si des "
    "fichiers ont chang\xc3\xa9, puis quitte\n"
    "  -timeout duration\n"
    "    \tDur\xc3\xa9"
    "e au-del\xc3\xa0 de laquelle le programme de -exec est "
    "arr\xc3\xaat\xc3\xa9 (default 1m0s)\n"
    "  -version\n"
    "    \tAffiche la version et quitte\n";

// Goes both ways: the number is formatted, then the text is parsed back to the same number. The
// rows cover zero, a value below one second, zero minutes or seconds that must still be written,
// and a fraction with a leading zero (61010 as "1m1.01s").
TEST(OptionsTest, DurationsAreWrittenAsGoWritesThem) {
  struct Case {
    int64_t millis;
    const char* text;
  } cases[] = {{0, "0s"},
               {500, "500ms"},
               {1000, "1s"},
               {90000, "1m30s"},
               {60000, "1m0s"},
               {1500, "1.5s"},
               {3723500, "1h2m3.5s"},
               {7200000, "2h0m0s"},
               {61010, "1m1.01s"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, FormatDuration(c.millis));
    // No row expects -1, so a parse that returned true without storing a result would be caught.
    int64_t back = -1;
    EXPECT_TRUE(ParseDurationMillis(c.text, &back)) << c.text;
    EXPECT_EQ(c.millis, back) << c.text;
  }
}

// Around the longest duration: "2562047h47m16s" is 9223369200000 + 2820000 + 16000 = 9223372036000
// ms, below the limit of about 9223372036854.8 and accepted, while "9223372037s" is 9223372037000
// ms and refused. Other rows pin that "-once" after the program goes to the program, and that of
// two uses of a flag the later one counts.
TEST(OptionsTest, WatchOptionsAreCertliftsAndExecTakesTheRest) {
  using Args = std::vector<std::string>;
  const std::string kRun = "<run>", kHelp = "<help>";
  struct Case {
    Args args;
    std::string outcome;  // as in the table above
    // Empty unless -exec is read; a row where parsing stops before it must leave the list empty.
    Args exec = {};
    std::string acme = "acme.json";
    std::string domain = "";
    // The default of one minute, which the usage shows as 1m0s.
    int64_t timeout_ms = 60000;
    bool version = false;
    bool once = false;
  } cases[] = {
      {{"-timeout", "90s"}, kRun, {}, "acme.json", "", 90000},
      {{"-timeout=1h2m3.5s", "-exec", "x"},
       kRun,
       {"x"},
       "acme.json",
       "",
       3723500},
      {{"--timeout", "500ms"}, kRun, {}, "acme.json", "", 500},
      {{"-version"}, kRun, {}, "acme.json", "", 60000, true},
      {{"-version=false"}, kRun},
      {{"-once", "-exec", "reload", "-once"},
       kRun,
       {"reload", "-once"},
       "acme.json",
       "",
       60000,
       false,
       true},
      {{"--once=true", "-once=0"}, kRun},
      {{"-once=yes"}, "invalid boolean value \"yes\" for -once: parse error"},
      {{"-timeout", "90"},
       "invalid value \"90\" for flag -timeout: parse error"},
      {{"-timeout", "-1s"},
       "invalid value \"-1s\" for flag -timeout: parse error"},
      // Past the longest duration Go counts.
      {{"-timeout", "2562048h"},
       "invalid value \"2562048h\" for flag -timeout: parse error"},
      {{"-timeout", "9223372037s"},
       "invalid value \"9223372037s\" for flag -timeout: parse error"},
      {{"-timeout", "18446744073709551616ns"},
       "invalid value \"18446744073709551616ns\" for flag -timeout: parse "
       "error"},
      {{"-timeout", "2562047h47m16s"},
       kRun,
       {},
       "acme.json",
       "",
       9223372036000},
      {{"-timeout", "1x"},
       "invalid value \"1x\" for flag -timeout: parse error"},
      {{"-version=maybe"},
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{}, kRun},
      {{"-exec", "reload"}, kRun, {"reload"}},
      {{"-acme", "s.json", "--exec=reload", "-x", "--", "y"},
       kRun,
       {"reload", "-x", "--", "y"},
       "s.json"},
      // Options after the program are its own, also certlift's.
      {{"-exec", "-h", "-acme", "t.json"}, kRun, {"-h", "-acme", "t.json"}},
      {{"-domain", "d", "-exec", ""}, kRun, {""}, "acme.json", "d"},
      {{"-exec=", "a b"}, kRun, {"", "a b"}},
      // Parsing stops before it as it does in certlift.
      {{"extra", "-exec", "reload"}, kRun},
      {{"--", "-exec", "reload"}, kRun},
      {{"-h", "-exec", "x"}, kHelp},
      {{"-exec"}, "flag needs an argument: -exec"},
      {{"-execute", "x"}, "flag provided but not defined: -execute"},
  };
  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    WatchSettings settings;
    // Must be gone afterwards even when -exec is not given, so registration has to clear the list.
    settings.exec = {"before"};
    OptionOutcome out = ParseWatchOptions(c.args, "certlift-watch", &settings);
    if (c.outcome == kRun) {
      EXPECT_FALSE(out.exit) << label;
      EXPECT_EQ(c.exec, settings.exec) << label;
      EXPECT_EQ(c.acme, settings.run.ACMEFile) << label;
      EXPECT_EQ(c.domain, settings.run.DomainToExtract) << label;
      EXPECT_EQ(c.timeout_ms, settings.timeout_ms) << label;
      EXPECT_EQ(c.version, settings.version) << label;
      EXPECT_EQ(c.once, settings.once) << label;
    } else {
      EXPECT_TRUE(out.exit) << label;
      // Help and option errors both end the process and differ in status, 0 against 2.
      EXPECT_EQ(c.outcome == kHelp ? 0 : 2, out.status) << label;
      // Help prints the usage alone; an error puts its message and a line break before it.
      EXPECT_EQ((c.outcome == kHelp ? "" : c.outcome + "\n") + kWatchUsage,
                out.err)
          << label;
    }
  }
}

}  // namespace
}  // namespace certlift
