// The command line of the real binary: which store it reads, which filter it
// applies, and what it prints and returns on help requests and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "options.h"
#include "settings.h"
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
       Store({Named("default.example.org", R"(["www.default.example.org"])"),
              Named("my-acme.example.net")})},
      {"store.json", Store({Named("store.example.org")})},
      {"a.json", Store({Named("a.example.org")})},
      {"b.json", Store({Named("b.example.org")})},
      {"x=y.json", Store({Named("eq.example.org")})},
      {"filter.json",
       Store({
           Named("shop.example.org"),
           Named("example.org.uk"),
           Named("myexample.org"),
           Named("other.example.com", R"(["www.example.com"])"),
           // Selected through its second alternative name only.
           Named("alt.internal", R"(["x.internal","cdn.example.org"])"),
           Named("caps.test", R"(["www.Example.org"])"),
           "null",
           // Two entries under one main name, exported in file order: the
           // later key does not decode, so the earlier pair stays.
           R"({"domain":{"main":"dup.example.org"},"certificate":")" +
               Base64Encode("first certificate") + R"(","key":")" +
               Base64Encode("first key") + R"("})",
           R"({"domain":{"main":"dup.example.org"},"certificate":")" +
               Base64Encode("second certificate") + R"(","key":"QUJDRA"})",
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

TEST(OptionsEndToEndTest, CommandLineChoosesStoreAndFilterOrEndsEarly) {
  Settings unused;
  const std::string usage = Usage(RegisterOptions(&unused), g_certlift);
  std::map<std::string, std::string> filtered = Exported(
      {"shop.example.org", "example.org.uk", "myexample.org", "alt.internal"});
  filtered["dup.example.org.crt"] = "first certificate";
  filtered["dup.example.org.key"] = "first key";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::map<std::string, std::string> files;
    // Beginnings of the log messages, sorted; "[FTAL]" lines when the
    // status is 1, else "[ERRO]" lines.
    std::vector<std::string> log = {};
  } cases[] = {
      {{}, 0, "", Exported({"default.example.org", "my-acme.example.net"})},
      {{"-acme=store.json"}, 0, "", Exported({"store.example.org"})},
      {{"--acme=store.json"}, 0, "", Exported({"store.example.org"})},
      {{"-acme", "store.json"}, 0, "", Exported({"store.example.org"})},
      {{"--acme", "store.json"}, 0, "", Exported({"store.example.org"})},
      {{"-acme=x=y.json"}, 0, "", Exported({"eq.example.org"})},
      {{"-acme", "a.json", "-acme", "b.json"},
       0,
       "",
       Exported({"b.example.org"})},
      {{"-acme="}, 1, "", {}, {"Unable to read file '', error: open "}},
      {{"-domain", "x", "-acme", "missing.json"},
       1,
       "",
       {},
       {"Unable to read file 'missing.json', error: open missing.json: "}},
      // Filters: a substring of the main name or of an alternative name,
      // letter case significant; the files carry the main name.
      {{"-domain=example.org"}, 0, "", Exported({"default.example.org"})},
      {{"-domain", "www.default"}, 0, "", Exported({"default.example.org"})},
      {{"-domain="},
       0,
       "",
       Exported({"default.example.org", "my-acme.example.net"})},
      {{"-domain", "-acme"}, 0, "", Exported({"my-acme.example.net"})},
      {{"-acme", "filter.json", "-domain", "example.org"},
       0,
       "",
       filtered,
       {"illegal base64 data at input byte 4",
        "kept file 'dup.example.org.crt': the other file of its entry could "
        "not be written"}},
      {{"-acme", "filter.json", "-domain", "Example.org"},
       0,
       "",
       Exported({"caps.test"})},
      {{"-acme", "filter.json", "-domain", "no-such-name"}, 0, "", {}},
      // Parsing stops at a non-option, a lone "-" and after "--".
      {{"-acme", "store.json", "extra", "-domain", "nothing"},
       0,
       "",
       Exported({"store.example.org"})},
      {{"-", "-acme", "store.json"},
       0,
       "",
       Exported({"default.example.org", "my-acme.example.net"})},
      {{"--", "-acme", "store.json"},
       0,
       "",
       Exported({"default.example.org", "my-acme.example.net"})},
      {{"-acme", "store.json", "--", "-x"},
       0,
       "",
       Exported({"store.example.org"})},
      // Help and errors: nothing of the run starts.
      {{"-h"}, 0, usage, {}},
      {{"-help"}, 0, usage, {}},
      {{"--help"}, 0, usage, {}},
      {{"-help=1"}, 0, usage, {}},
      {{"--acme", "store.json", "-h"}, 0, usage, {}},
      {{"---acme"}, 2, "bad flag syntax: ---acme\n" + usage, {}},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage, {}},
      {{"-acme", "store.json", "-nope"},
       2,
       "flag provided but not defined: -nope\n" + usage,
       {}},
      {{"-domain"}, 2, "flag needs an argument: -domain\n" + usage, {}},
  };

  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    ScopedTempDir dir;
    for (const auto& [name, content] : Stores()) WriteFile(name, content);
    ProcessResult r = Certlift(c.args);
    EXPECT_EQ(c.status, r.status) << label;
    EXPECT_EQ(c.err, r.err) << label;
    EXPECT_EQ(c.files, Written()) << label;
    std::vector<std::string> log =
        LogMessages(r.out, c.status == 1 ? "FTAL" : "ERRO");
    ASSERT_EQ(c.log.size(), log.size()) << label << "\n" << r.out;
    for (size_t i = 0; i < log.size(); ++i)
      EXPECT_EQ(0u, log[i].find(c.log[i])) << label << ": " << log[i];
  }
}

}  // namespace
}  // namespace certlift
