// Entries that share a main name, some of whose texts fail to decode: the
// pair left on disk is always both files of one entry, or the old pair.
#include <string>
#include <vector>

#include "e2e_util.h"
#include "gtest/gtest.h"
#include "test_support.h"

namespace certlift {
namespace {

/// One entry of the case: whether its certificate and its key decode.
struct Half {
  bool cert_ok, key_ok;
};

std::string CertOf(size_t i) { return "cert " + std::to_string(i); }
std::string KeyOf(size_t i) { return "key " + std::to_string(i); }

/// What may stand at b.example.crt and .key after a run over `entries`,
/// (the content or "<missing>"): the old pair; else, where some entry has
/// both texts sound, the pair of such an entry (the last one when
/// `filtered`, as entries are then written in order); where none has and
/// nothing stood there, one file of an entry with the other missing.
bool Allowed(const std::vector<Half>& entries, bool filtered, bool before,
             const std::string& crt, const std::string& key) {
  const std::string old_crt = before ? "old cert" : "<missing>";
  const std::string old_key = before ? "old key" : "<missing>";
  int last_whole = -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].cert_ok && entries[i].key_ok) last_whole = int(i);
  if (last_whole >= 0) {
    if (filtered) return crt == CertOf(last_whole) && key == KeyOf(last_whole);
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].cert_ok && entries[i].key_ok && crt == CertOf(i) &&
          key == KeyOf(i))
        return true;
    return false;
  }
  if (crt == old_crt && key == old_key) return true;
  if (before) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].cert_ok && crt == CertOf(i) && key == "<missing>")
      return true;
    if (entries[i].key_ok && key == KeyOf(i) && crt == "<missing>") return true;
  }
  return false;
}

TEST(PairsTest, EntriesSharingANameNeverLeaveAMixedPair) {
  // Every pair of entries, each of whose two texts decodes or not; and the
  // three of the case first found.
  std::vector<std::vector<Half>> cases;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      cases.push_back(
          {{(a & 1) != 0, (a & 2) != 0}, {(b & 1) != 0, (b & 2) != 0}});
  cases.push_back({{false, true}, {true, false}, {false, false}});
  cases.push_back({{false, true}, {true, false}, {true, false}});
  for (const std::vector<Half>& entries : cases) {
    for (bool filtered : {false, true}) {
      for (bool before : {false, true}) {
        ScopedTempDir dir;
        std::vector<std::string> store = {
            Entry("a.example", Base64Encode("cert a"), Base64Encode("key a"))};
        for (size_t i = 0; i < entries.size(); ++i)
          store.push_back(
              Entry("b.example",
                    entries[i].cert_ok ? Base64Encode(CertOf(i)) : "!bad",
                    entries[i].key_ok ? Base64Encode(KeyOf(i)) : "!bad"));
        WriteFile("acme.json", Store(store));
        if (before) {
          WriteFile("b.example.crt", "old cert");
          WriteFile("b.example.key", "old key");
        }
        std::vector<std::string> args;
        if (filtered) args = {"-domain", "b.example"};
        ProcessResult r = Certlift(args);
        std::string what = "entries";
        for (const Half& h : entries)
          what += std::string(" ") + (h.cert_ok ? "C" : "c") +
                  (h.key_ok ? "K" : "k");
        what += filtered ? ", filtered" : ", unfiltered";
        what += before ? ", files before" : ", no files before";
        EXPECT_EQ(0, r.status) << what;
        const std::string crt = ReadBytes("b.example.crt");
        const std::string key = ReadBytes("b.example.key");
        EXPECT_TRUE(Allowed(entries, filtered, before, crt, key))
            << what << ": left '" << crt << "' and '" << key << "'\n"
            << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace certlift
