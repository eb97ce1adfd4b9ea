// The command line of the real binary: which store it reads, which filter it
// applies, and what it prints and returns on help requests and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// An entry whose files hold "<main> certificate" and "<main> key".
std::string Named(const std::string& main, const std::string& sans = "[]") {
  return R"({"domain":{"main":")" + main + R"(","sans":)" + sans +
         R"(},"certificate":")" + Base64Encode(main + " certificate") +
         R"(","key":")" + Base64Encode(main + " key") + R"("})";
}

/// The files that exporting the entries `Named(main)` leaves behind.
std::map<std::string, std::string> Exported(
    const std::vector<std::string>& mains) {
  std::map<std::string, std::string> files;
  for (const std::string& main : mains) {
    files[main + ".crt"] = main + " certificate";
    files[main + ".key"] = main + " key";
  }
  return files;
}

/// Every store a case may read; each main name occurs in one store only, so
/// the files written tell which store was read.
const std::map<std::string, std::string>& Stores() {
  static const std::map<std::string, std::string> stores = {
      {"acme.json",
       Store({Named("default.example.org"), Named("other.example.net")})},
      {"filter.json",
       Store({
           Named("shop.example.org"),
           Named("other.example.com", R"(["www.example.com"])"),
           // Selected through its second alternative name only.
           Named("alt.internal", R"(["x.internal","cdn.example.org"])"),
       })},
  };
  return stores;
}

/// The files in the working directory other than the stores, with content.
std::map<std::string, std::string> Written() {
  std::map<std::string, std::string> files;
  for (const std::string& name : Listing())
    if (!Stores().count(name)) files[name] = ReadBytes(name);
  return files;
}

// How the process ends for each kind of command line. What each option
// means is the parser's and the filter's unit tests' concern.
TEST(OptionsEndToEndTest, CommandLineChoosesStoreAndFilterOrEndsEarly) {
  // The heading names the program as it was started.
  const std::string usage =
      "Usage of " + g_certlift +
      ":\n"
      "  -acme string\n"
      "    \tEmplacement du fichiers 'acme.json' (default \"acme.json\")\n"
      "  -domain string\n"
      "    \tDomaine sp\xc3\xa9"
      "cifique \xc3\xa0 extraire. Peut \xc3\xaatre vide pour tous les "
      "extraire\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::map<std::string, std::string> files;
    // Beginnings of the log messages; "[FTAL]" lines when the status is 1.
    std::vector<std::string> log = {};
  } cases[] = {
      {{}, 0, "", Exported({"default.example.org", "other.example.net"})},
      {{"-acme", "filter.json", "-domain", "example.org"},
       0,
       "",
       Exported({"shop.example.org", "alt.internal"})},
      {{"-domain", "x", "-acme=missing.json"},
       1,
       "",
       {},
       {"Unable to read file 'missing.json', error: open missing.json: "}},
      // Help and errors: usage on standard error, and nothing of the run
      // starts, not even reading the store.
      {{"-acme", "filter.json", "-h"}, 0, usage, {}},
      {{"-acme", "filter.json", "-nope"},
       2,
       "flag provided but not defined: -nope\n" + usage,
       {}},
  };

  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    ScopedTempDir dir;
    for (const auto& [name, content] : Stores()) WriteFile(name, content);
    ProcessResult r = Certlift(c.args);
    EXPECT_EQ(c.status, r.status) << label;
    EXPECT_EQ(c.err, r.err) << label;
    EXPECT_EQ(c.files, Written()) << label;
    std::vector<std::string> log = LogMessages(r.out, "FTAL");
    ASSERT_EQ(c.log.size(), log.size()) << label << "\n" << r.out;
    for (size_t i = 0; i < log.size(); ++i)
      EXPECT_EQ(0u, log[i].find(c.log[i])) << label << ": " << log[i];
  }
}

}  // namespace
}  // namespace certlift
