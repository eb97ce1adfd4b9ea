// Runs the real certlift binary on real store files in fresh directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e_util.h"
#include "subprocess.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace certlift {
namespace {

namespace fs = std::filesystem;

// Three entries cover the plain case, every byte value with line breaks in the Base64 text, and a
// main name with '*'. Names are relative to the fresh directory, so Listing() sees the store and
// whatever the run left beside it.
TEST(EndToEndTest, ExportsEveryEntryWithItsBytesAndModes) {
  ScopedTempDir dir;
  std::string binary(256, '\0');
  for (int i = 0; i < 256; ++i) binary[i] = static_cast<char>(i);
  std::string wrapped = Base64Encode(binary);
  // Line breaks are JSON escapes inside the store's text.
  wrapped.insert(64, "\\r\\n");
  // Inserted after the break at 64, because an insertion at 20 moves everything behind it by two
  // characters. In this order the breaks follow the 20th and the 64th Base64 character.
  wrapped.insert(20, "\\n");
  WriteFile(
      "acme.json",
      Store({Entry("a.example.org", Base64Encode("cert a\n"),
                   Base64Encode("key a\n")),
             Entry("b.example.org", wrapped, Base64Encode("")),
             Entry("*.example.net", Base64Encode("w"), Base64Encode("wk"))}));
  // An older, longer file is replaced whole.
  WriteFile("a.example.org.crt", std::string(50, 'o'));

  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("cert a\n", ReadBytes("a.example.org.crt"));
  EXPECT_EQ("key a\n", ReadBytes("a.example.org.key"));
  EXPECT_EQ(binary, ReadBytes("b.example.org.crt"));
  EXPECT_EQ("", ReadBytes("b.example.org.key"));
#ifdef _WIN32
  // Windows refuses '*' in file names: the open fails, once per file.
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  ASSERT_EQ(2u, messages.size()) << r.out;
  EXPECT_EQ(0u, messages[0].find("open *.example.net.crt: ")) << messages[0];
  EXPECT_EQ(0u, messages[1].find("open *.example.net.key: ")) << messages[1];
  // The store and two files for each of the two entries that have usable names: 1 + 2 * 2. The
  // failed opens leave nothing behind.
  EXPECT_EQ(5u, Listing().size());
#else
  EXPECT_EQ("", r.out);
  EXPECT_EQ("w", ReadBytes("*.example.net.crt"));
  // The store and two files for each of three entries: 1 + 3 * 2. A temporary file left behind
  // would make it more.
  EXPECT_EQ(7u, Listing().size());
  struct stat st {};
  stat("b.example.org.crt", &st);
  // st_mode holds the file type too, so the mask keeps only the permission bits. Certificates may
  // be read by everyone, keys by their owner alone.
  EXPECT_EQ(0644u, st.st_mode & 0777);
  stat("b.example.org.key", &st);
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif
}

// Each case runs in a directory of its own and must end with status 1, one FTAL line and an
// unchanged listing. The nesting case closes each of its 10001 brackets, so the text is
// well-formed and its depth is what gets it refused.
TEST(EndToEndTest, UnloadableStoreIsOneFatalLineAndNothingWritten) {
  struct Case {
    const char* name;
    std::string store;  // empty: no acme.json at all
    std::string message;
  } cases[] = {
      {"missing", "",
       "Unable to read file 'acme.json', error: open acme.json: "},
      {"trailing comma", Store({Entry("a", "", "")}) + ",",
       "Unable to parse file 'acme.json', error: "},
      {"type mismatch", R"({"myresolver":{"Certificates":{}}})",
       "Unable to parse file 'acme.json', error: "},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "Unable to parse file 'acme.json', error: "},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'),
       "Unable to parse file 'acme.json', error: "},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    if (!c.store.empty()) WriteFile("acme.json", c.store);
    // Taken after the store is written, so the comparison at the end covers the store as well as
    // stray outputs.
    std::set<std::string> before = Listing();
    ProcessResult r = Certlift();
    EXPECT_EQ(1, r.status) << c.name;
    std::vector<std::string> messages = LogMessages(r.out, "FTAL");
    // An ASSERT, not an EXPECT, because messages[0] is read next and must exist.
    ASSERT_EQ(1u, messages.size()) << c.name << ": " << r.out;
    // find() giving 0 means that the message begins with the expected text. What follows is the
    // reason given by the system or the parser, which the test leaves open.
    EXPECT_EQ(0u, messages[0].find(c.message)) << messages[0];
    EXPECT_EQ(before, Listing()) << c.name;
  }
}

// The expected text stops before naming the step that failed: POSIX lets a directory be opened for
// reading and fails the read, while on Windows the open itself can fail.
TEST(EndToEndTest, StoreThatIsADirectoryCannotBeRead) {
  ScopedTempDir dir;
  fs::create_directory("acme.json");
  ProcessResult r = Certlift();
  EXPECT_EQ(1, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "FTAL");
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(0u, messages[0].find("Unable to read file 'acme.json', error: "))
      << messages[0];
}

// Four entries, three of them in trouble in different ways: Base64 that does not decode, a name
// that leads out of the directory, and a certificate name taken by a directory. The fourth shows
// that the export goes on past them.
TEST(EndToEndTest, FileFailuresAreLoggedAndTheRestIsWritten) {
  ScopedTempDir dir;
  WriteFile(
      "acme.json",
      Store({Entry("bad.example", "QUJDRA", Base64Encode("good key")),
             Entry("../escape", Base64Encode("c"), Base64Encode("k")),
             Entry("busy.example", Base64Encode("c"), Base64Encode("k")),
             Entry("fine.example", Base64Encode("c"), Base64Encode("k"))}));
  WriteFile("bad.example.crt", "previous certificate");
  fs::create_directory("busy.example.crt");

  ProcessResult r = Certlift();
  // Failures of single files are logged but leave the status at 0, unlike a store that cannot be
  // loaded, which gives 1.
  EXPECT_EQ(0, r.status);
  // The messages come sorted, not in the order of logging, so the indexes below follow the
  // alphabet: illegal, kept, open, refused.
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  // Two for bad.example, two for ../escape, and one for busy.example, whose key is written.
  ASSERT_EQ(5u, messages.size()) << r.out;
  // "QUJDRA" is "QUJD", a full group that decodes to "ABC", and then "RA" without its "=="
  // padding. The error names the start of the incomplete group, byte 4.
  EXPECT_EQ("illegal base64 data at input byte 4", messages[0]);
  // The certificate that failed holds content: the key stays as it is.
  EXPECT_EQ(
      "kept file 'bad.example.key': the other file of its entry could not be "
      "written",
      messages[1]);
  EXPECT_EQ(0u, messages[2].find("open busy.example.crt: ")) << messages[2];
  EXPECT_EQ(0u, messages[3].find("refused file name '../escape.crt'"));
  EXPECT_EQ(0u, messages[4].find("refused file name '../escape.key'"));
  EXPECT_EQ("previous certificate", ReadBytes("bad.example.crt"));
  EXPECT_EQ("<missing>", ReadBytes("bad.example.key"));
  // The directory in the certificate's place holds no older certificate that a new key could fail
  // to match, so this key is written, while the one of bad.example is kept back.
  EXPECT_EQ("k", ReadBytes("busy.example.key"));
  EXPECT_EQ("c", ReadBytes("fine.example.crt"));
  EXPECT_FALSE(fs::exists("../escape.crt"));
  EXPECT_FALSE(fs::exists("../escape.key"));
}

// A name reaches the log by two ways, from the store and from the command line, and control
// characters must come out of both as visible escapes.
TEST(EndToEndTest, NamesCannotForgeLogLinesOrDriveTheTerminal) {
  ScopedTempDir dir;
  // JSON escapes: a line break, then an escape sequence that would hide
  // the rest of the line on a terminal.
  WriteFile("acme.json",
            Store({Entry(R"(x/\n[FTAL] 2026/12/15 04:05 forged\u001b[8m)",
                         Base64Encode("c"), Base64Encode("k"))}));
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  // One message for each refused file. A line break let through would have split them and put the
  // forged FTAL line into the log.
  ASSERT_EQ(2u, messages.size()) << r.out;
  EXPECT_EQ(0u, messages[0].find(R"(refused file name 'x/\n[FTAL] )"
                                 R"(2026/12/15 04:05 forged\x1b[8m.crt': )"))
      << messages[0];

  r = Certlift({"-acme", "gone\x1b]0;\xc2\x85.json"});
  EXPECT_EQ(1, r.status);
  messages = LogMessages(r.out, "FTAL");
  ASSERT_EQ(1u, messages.size()) << r.out;
  EXPECT_EQ(0u, messages[0].find(R"(Unable to read file 'gone\x1b]0;\u0085)"
                                 R"(.json', error: open gone\x1b]0;\u0085)"))
      << messages[0];
}

// With store.key as the store, the key file of the entry "store" is the store by name, and the
// certificate of "alias" is the store through a hard link.
TEST(EndToEndTest, TheStoreIsNeverWrittenWhateverNameLeadsToIt) {
  ScopedTempDir dir;
  const std::string store =
      Store({Entry("store", Base64Encode("c"), Base64Encode("k")),
             Entry("alias", Base64Encode("c"), Base64Encode("k"))});
  WriteFile("store.key", store);
  // The link has a path of its own but is the same file, so comparing paths would not find it; the
  // file's identity has to be compared.
  fs::create_hard_link("store.key", "alias.crt");
  ProcessResult r = Certlift({"-acme", "store.key"});
  EXPECT_EQ(0, r.status);
  // The refused names hold content (the store's), so their entries' other
  // files are not written beside them.
  EXPECT_EQ((std::vector<std::string>{
                "kept file 'alias.key': the other file of its entry could not "
                "be written",
                "kept file 'store.crt': the other file of its entry could not "
                "be written",
                "refused file 'alias.crt': it is the store file itself",
                "refused file 'store.key': it is the store file itself"}),
            LogMessages(r.out, "ERRO"));
  // Both names are read because a file replaced by a rename under one name would leave the content
  // under the other as it was.
  EXPECT_EQ(store, ReadBytes("store.key"));
  EXPECT_EQ(store, ReadBytes("alias.crt"));
  EXPECT_EQ((std::set<std::string>{"alias.crt", "store.key"}), Listing());
}

// A hundred entries compete for the same two files. Any of them may win, but the files must be
// whole and belong to the same entry.
TEST(EndToEndTest, EntriesSharingAMainNameNeverMixTheirBytes) {
  ScopedTempDir dir;
  std::vector<std::string> entries;
  std::set<std::string> certs, keys;
  for (int i = 0; i < 100; ++i) {
    // Lengths differ, so a torn or interleaved write cannot pass.
    std::string cert(1000 + 37 * i, static_cast<char>('A' + i % 26));
    // The letters repeat after 26 entries, the lengths do not: entries 0 and 26 both use 'a', with
    // 700 and 1038 bytes. So each text belongs to exactly one entry.
    std::string key(700 + 13 * i, static_cast<char>('a' + i % 26));
    certs.insert(cert);
    keys.insert(key);
    entries.push_back(
        Entry("same.example", Base64Encode(cert), Base64Encode(key)));
  }
  WriteFile("acme.json", Store(entries));
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  std::string cert = ReadBytes("same.example.crt");
  std::string key = ReadBytes("same.example.key");
  // The certificate must equal one of the hundred texts, byte for byte; a mixture of two would be
  // in the set under no length.
  EXPECT_EQ(1u, certs.count(cert));
  EXPECT_EQ(1u, keys.count(key));
  // Both files come from one entry.
  EXPECT_EQ((cert.size() - 1000) / 37, (key.size() - 700) / 13);
}

// Both texts of each entry fail to decode, so 2000 entries give 4000 error lines, written while
// other entries are being worked on.
TEST(EndToEndTest, ManyConcurrentErrorsKeepTheirLinesWhole) {
  ScopedTempDir dir;
  std::vector<std::string> entries;
  for (int i = 0; i < 2000; ++i) {
    // Built by appending: GCC 12 at -O3 misreads "e" + std::to_string(i)
    // as an overlapping copy.
    std::string main = "e";
    main += std::to_string(i);
    entries.push_back(Entry(main, "QQ", "QUJDRA"));
  }
  WriteFile("acme.json", Store(entries));
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  // Two lines that ran into each other would no longer count as two messages.
  ASSERT_EQ(4000u, messages.size());
  // Sorted, the errors of the certificates come first: "QQ" is incomplete from its first group on,
  // byte 0. Those of the keys come last: "QUJDRA" has one good group before byte 4.
  EXPECT_EQ("illegal base64 data at input byte 0", messages.front());
  EXPECT_EQ("illegal base64 data at input byte 4", messages.back());
  // Only the store is there: no output was made, not even an empty one.
  EXPECT_EQ(1u, Listing().size());
}

#ifndef _WIN32
// openssl makes a key and a self-signed certificate, certlift exports them from a store, and
// openssl then checks that the exported files still parse and belong together.
TEST(EndToEndTest, RealKeyAndCertificateSurviveTheRoundTrip) {
  ScopedTempDir dir;
  fs::path work = fs::current_path();
  ProcessResult made = RunProcess(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", "made.key", "-out", "made.crt", "-subj",
       "/CN=real.example", "-days", "2"},
      work);
  // Either status is taken to mean that openssl could not be started, which skips the test. Any
  // other failure of the command fails it below.
  if (made.status == 127 || made.status == -1)
    GTEST_SKIP() << "openssl is not installed";
  ASSERT_EQ(0, made.status) << made.err;
  WriteFile("acme.json",
            Store({Entry("real.example", Base64Encode(ReadBytes("made.crt")),
                         Base64Encode(ReadBytes("made.key")))}));
  ProcessResult r = Certlift();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(ReadBytes("made.crt"), ReadBytes("real.example.crt"));

  // The public key is taken once from the certificate and once from the private key. The two are
  // equal only when the files are a pair.
  ProcessResult cert_key = RunProcess(
      "openssl", {"x509", "-in", "real.example.crt", "-noout", "-pubkey"},
      work);
  ProcessResult key_key = RunProcess(
      "openssl", {"pkey", "-in", "real.example.key", "-pubout"}, work);
  ASSERT_EQ(0, cert_key.status) << cert_key.err;
  ASSERT_EQ(0, key_key.status) << key_key.err;
  // Without this, two outputs that both lacked a key would pass as equal.
  EXPECT_NE(std::string::npos, cert_key.out.find("BEGIN PUBLIC KEY"));
  EXPECT_EQ(cert_key.out, key_key.out);
}
#endif

// The text outside ASCII passes through the command line, the store's path, the filter and the
// output names, and each must arrive unchanged.
TEST(EndToEndTest, NonAsciiNamesAndArgumentsCrossIntact) {
  ScopedTempDir dir;
  const std::string books = "книги";
  const std::string main = "bücher-книги.example";
  const std::string store = books + ".json";
  WriteFile(
      Utf8Path(store),
      Store({Entry(main, Base64Encode("cert"), Base64Encode("key")),
             Entry("other.example", Base64Encode("c"), Base64Encode("k"))}));
  // The filter selects the entry only when it arrives unchanged.
  ProcessResult r = Certlift({"-acme", store, "-domain", books});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("cert", ReadBytes(Utf8Path(main + ".crt")));
  EXPECT_EQ("key", ReadBytes(Utf8Path(main + ".key")));
  // other.example has no files here: its name does not contain the filter.
  EXPECT_EQ((std::set<std::string>{store, main + ".crt", main + ".key"}),
            Listing());
}

#ifdef _WIN32
// Windows reserves these names in any letter case, with an extension or trailing dots, and with a
// superscript digit, so the list has one of each form. Opening one would reach a device instead of
// a file.
TEST(EndToEndTest, DeviceNamesAreRefused) {
  ScopedTempDir dir;
  const std::vector<std::string> devices = {
      "CON",  "aux.example.org", "nul..",
      "Com1", "lpt9.example",    "LPT\xC2\xB9"};  // LPT¹
  std::vector<std::string> entries;
  for (const std::string& main : devices)
    entries.push_back(Entry(main, Base64Encode("c"), Base64Encode("k")));
  // Begins with "con" but is no device, since the whole part before the first dot is what counts.
  // It must be exported as usual.
  entries.push_back(
      Entry("console.example", Base64Encode("c"), Base64Encode("k")));
  WriteFile("acme.json", Store(entries));

  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  std::vector<std::string> expected;
  for (const std::string& main : devices)
    for (const char* suffix : {".crt", ".key"})
      expected.push_back("refused file name '" + main + suffix +
                         "': it would not name a file in the working "
                         "directory");
  // LogMessages returns its lines sorted, so the expected ones have to be in the same order. Six
  // names with two suffixes make twelve.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, messages);
  EXPECT_EQ((std::set<std::string>{"acme.json", "console.example.crt",
                                   "console.example.key"}),
            Listing());
}

// Windows file names ignore case, so both spellings lead to the same two files, and entries that
// differ only in case must take turns at them just as entries of one name do.
TEST(EndToEndTest, MainNamesDifferingInCaseAreOneFile) {
  ScopedTempDir dir;
  std::vector<std::string> entries;
  std::set<std::string> certs, keys;
  for (int i = 0; i < 200; ++i) {
    // Lengths differ, so a torn or interleaved write cannot pass.
    std::string cert(1000 + 37 * i, static_cast<char>('A' + i % 26));
    std::string key(700 + 13 * i, static_cast<char>('a' + i % 26));
    certs.insert(cert);
    keys.insert(key);
    entries.push_back(Entry(i % 2 ? "Case.Example" : "case.example",
                            Base64Encode(cert), Base64Encode(key)));
  }
  WriteFile("acme.json", Store(entries));
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  // The store, one certificate and one key, whichever spelling came first.
  EXPECT_EQ(3u, Listing().size());
  // A third spelling, used by no entry, still opens the file.
  EXPECT_EQ(1u, certs.count(ReadBytes("CASE.EXAMPLE.crt")));
  EXPECT_EQ(1u, keys.count(ReadBytes("CASE.EXAMPLE.key")));
}
#endif

/// When a file was last written, and which file it is (its inode; 0 where
/// the system has none).
struct Stamp {
  fs::file_time_type time;
  uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

// On Windows the inode stays 0, so there only the time tells whether a file was written.
Stamp StampOf(const std::string& name) {
  Stamp stamp{fs::last_write_time(Utf8Path(name)), 0};
#ifndef _WIN32
  struct stat st {};
  stat(name.c_str(), &st);
  stamp.inode = st.st_ino;
#endif
  return stamp;
}

// The first run makes all files, the second gets a store with one certificate and one key changed.
// Time and inode then tell which files were touched.
TEST(EndToEndTest, ReRunWritesOnlyTheFilesThatChanged) {
  ScopedTempDir dir;
  // Six entries in which only the certificate of entry 2 and the key of entry 4 depend on the
  // arguments; the rest is the same on each call.
  auto store = [](const std::string& cert2, const std::string& key4) {
    std::vector<std::string> entries;
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      entries.push_back(Entry("e" + n + ".example",
                              Base64Encode(i == 2 ? cert2 : "cert " + n),
                              Base64Encode(i == 4 ? key4 : "key " + n)));
    }
    return Store(entries);
  };
  WriteFile("acme.json", store("cert 2", "key 4"));
  ProcessResult first = Certlift();
  ASSERT_EQ(0, first.status) << first.out;
  // Every output is dated an hour back, so that any write shows.
  const fs::file_time_type old =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::map<std::string, Stamp> before;
  for (const std::string& name : Listing()) {
    if (name == "acme.json") continue;
    fs::last_write_time(Utf8Path(name), old);
    // Read back from the file instead of using `old`, because a file system may store the time
    // more coarsely than the clock gives it.
    before[name] = StampOf(name);
  }
  // Two files for each of six entries; the store itself is left out.
  ASSERT_EQ(12u, before.size());

  // A renewal of the same length and one of another length.
  WriteFile("acme.json", store("CERT 2", "a longer key 4"));
  ProcessResult r = Certlift();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  // As long as "cert 2", so comparing sizes alone would have taken the old file for current.
  EXPECT_EQ("CERT 2", ReadBytes("e2.example.crt"));
  EXPECT_EQ("a longer key 4", ReadBytes("e4.example.key"));
  for (const auto& [name, stamp] : before) {
    Stamp now = StampOf(name);
    if (name == "e2.example.crt" || name == "e4.example.key") {
      // Replaced whole: a new file took the name (where files have
      // numbers to tell).
      if (stamp.inode != 0) {
        // The same inode would mean that the old file was written into, where a reader could find
        // it half done.
        EXPECT_NE(stamp.inode, now.inode) << name << " was not replaced";
      }
      EXPECT_NE(stamp.time, now.time) << name << " was not written";
    } else {
      // Passes by itself on Windows, where both are 0; there the time alone is the check.
      EXPECT_EQ(stamp.inode, now.inode) << name;
      EXPECT_EQ(stamp.time, now.time) << name << " was written again";
    }
  }
}

TEST(EndToEndTest, AnEntrysTwoFilesChangeTogether) {
  // Where one file of an entry cannot be written, the other one keeps the
  // content that goes with the file left as it was, in both modes.
  const std::string kept_crt =
      "kept file 's.example.crt': the other file of its entry could not be "
      "written";
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> log;  // sorted
  } cases[] = {
      {"a later entry of the name has an empty key",
       {Entry("s.example", Base64Encode("first cert"),
              Base64Encode("first key")),
        Entry("s.example", Base64Encode("second cert"), "")},
       {kept_crt,
        "kept file 's.example.key': the store holds no content for it"}},
  };
  for (const Case& c : cases) {
    // An empty filter runs certlift without -domain, the other one with it. The outcome must be
    // the same.
    for (const char* filter : {"", "s.example"}) {
      SCOPED_TRACE(std::string(c.name) + ", filter '" + filter + "'");
      ScopedTempDir dir;
      WriteFile("acme.json", Store(c.entries));
      ProcessResult r = *filter ? Certlift({"-domain", filter}) : Certlift();
      EXPECT_EQ(0, r.status);
      // The second certificate decodes well, but it must not stand beside the first entry's key,
      // so the first pair stays whole.
      EXPECT_EQ("first cert", ReadBytes("s.example.crt"));
      EXPECT_EQ("first key", ReadBytes("s.example.key"));
      EXPECT_EQ(c.log, LogMessages(r.out, "ERRO"));
    }
  }
}

// Goes through three states of the output in turn: both files present, only the key present, and
// neither. The store's new key cannot be decoded in any of them.
TEST(EndToEndTest, RenewalWhoseKeyDoesNotDecodeKeepsTheOldPair) {
  for (const char* filter : {"", "r.example"}) {
    SCOPED_TRACE(std::string("filter '") + filter + "'");
    ScopedTempDir dir;
    auto run = [filter] {
      return *filter ? Certlift({"-domain", filter}) : Certlift();
    };
    WriteFile("acme.json", Store({Entry("r.example", Base64Encode("old cert"),
                                        Base64Encode("old key"))}));
    ASSERT_EQ(0, run().status);
    WriteFile("acme.json",
              Store({Entry("r.example", Base64Encode("new cert"), "QUJDRA")}));
    ProcessResult r = run();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("old cert", ReadBytes("r.example.crt"));
    EXPECT_EQ("old key", ReadBytes("r.example.key"));
    EXPECT_EQ((std::vector<std::string>{
                  "illegal base64 data at input byte 4",
                  "kept file 'r.example.crt': the other file of its entry "
                  "could not be written"}),
              LogMessages(r.out, "ERRO"));
    // Nor is a certificate written where there is none, beside the old key.
    fs::remove("r.example.crt");
    r = run();
    EXPECT_EQ("<missing>", ReadBytes("r.example.crt"));
    // The decoding error again, and the certificate held back because the old key would not match
    // it.
    EXPECT_EQ(2u, LogMessages(r.out, "ERRO").size()) << r.out;
    // Only where neither file holds content yet, the one that can be
    // written is.
    fs::remove("r.example.key");
    r = run();
    // With no old key left there is nothing to mismatch, so the certificate is written and the
    // decoding error is the only message.
    EXPECT_EQ("new cert", ReadBytes("r.example.crt"));
    EXPECT_EQ(std::vector<std::string>{"illegal base64 data at input byte 4"},
              LogMessages(r.out, "ERRO"));
  }
}

TEST(EndToEndTest, StoreRewrittenInPlaceDuringTheExportEndsAsTheNewVersion) {
  // The store's owner rewrites it in place, at the same size, as soon as
  // the first files are out. An attempt counts only when enough entries
  // were still to come at that point that some block had to be read after
  // the rewrite.
  const int kEntries = 4000;
  auto store = [&](const std::string& version) {
    std::vector<std::string> entries;
    for (int i = 0; i < kEntries; ++i)
      entries.push_back(
          Entry("host" + std::to_string(i) + ".example.org",
                Base64Encode(version + " cert " + std::to_string(i)),
                Base64Encode(version + " key " + std::to_string(i))));
    return Store(entries);
  };
  const std::string old_store = store("old"), new_store = store("new");
  // "old" and "new" have the same length, so the file's size cannot give the rewrite away.
  ASSERT_EQ(old_store.size(), new_store.size());
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScopedTempDir dir;
    WriteFile("acme.json", old_store);
    ProcessResult r;
    // The run gets a thread of its own, so that the store can be rewritten while it is at work.
    // `r` belongs to that thread until the join.
    std::thread run([&r] { r = Certlift(); });
    // Two names are the store and the first file out. The wait gives up after 20000 sleeps of a
    // millisecond, so a run that writes nothing cannot hang the test.
    for (int wait = 0; wait < 20000 && Listing().size() < 2; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      // Opened for reading and writing, since out alone would cut the file to nothing first. The
      // block around it closes the file, so all bytes are handed over before the outputs are
      // counted.
      std::fstream file("acme.json",
                        std::ios::in | std::ios::out | std::ios::binary);
      file.write(new_store.data(),
                 static_cast<std::streamsize>(new_store.size()));
    }
    // Counted after the rewrite, so it is no less than what was out when the rewrite began.
    size_t out_by_then = Listing().size();
    run.join();
    // A full export lists 8001 names: the store and two for each of 4000 entries. Past 4000, about
    // half was out already and the attempt is dropped.
    if (out_by_then > static_cast<size_t>(kEntries)) continue;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    for (int i = 0; i < kEntries; ++i) {
      std::string name = "host" + std::to_string(i) + ".example.org";
      // Holds for the files written before the rewrite too: they carried the old text and must
      // have been exported again.
      ASSERT_EQ("new cert " + std::to_string(i), ReadBytes(name + ".crt"));
      ASSERT_EQ("new key " + std::to_string(i), ReadBytes(name + ".key"));
    }
    return;
  }
  FAIL() << "the export ended before the store could be rewritten";
}

/// Rewrites the store at `path` as an ACME client does: cut to nothing,
/// then written again in pieces of 64 KiB with a short pause after each.
/// `cut`, if any, is called once the file is cut; `started` is raised once
/// the first piece is in.
void RewriteInPieces(const fs::path& path, const std::string& content,
                     std::atomic<bool>* started,
                     const std::function<void()>& cut = nullptr) {
  constexpr size_t kPiece = 64 * 1024;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // Called while the file is open and empty, before the first piece goes in.
  if (cut) cut();
  for (size_t at = 0; at < content.size(); at += kPiece) {
    // The last piece is what remains: 150000 bytes go out as 65536, 65536 and 18928.
    file.write(content.data() + at, static_cast<std::streamsize>(
                                        std::min(kPiece, content.size() - at)));
    // Otherwise the stream could hold back part of the piece, and `started` would be raised before
    // it is in the file.
    file.flush();
    // Raised within the loop, so the content must not be empty, or a caller waiting for the flag
    // would wait forever.
    started->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(EndToEndTest, StoreCaughtMidRewriteEndsAsTheNewVersion) {
  // Texts long enough that the store takes some dozens of pieces.
  const int kEntries = 2000;
  // The fillers bring each entry to almost 700 Base64 characters or more. 2000 entries then exceed
  // 1.3 MB, over 20 pieces, which keeps the rewrite going for at least 40 ms of pauses.
  auto store = [&](const std::string& version) {
    std::vector<std::string> entries;
    for (int i = 0; i < kEntries; ++i)
      entries.push_back(
          Entry("host" + std::to_string(i) + ".example.org",
                Base64Encode(version + " cert " + std::to_string(i) +
                             std::string(300, 'c')),
                Base64Encode(version + " key " + std::to_string(i) +
                             std::string(200, 'k'))));
    return Store(entries);
  };
  const std::string old_store = store("old"), new_store = store("new");
  // The rewrite begins before certlift starts, so that it opens a store cut
  // short; or once the first files are out, so that the blocks still to
  // come change under the export. A try of the second kind counts only
  // when most entries were still to come then.
  for (bool during_export : {false, true}) {
    int counted = 0;
    // Up to twelve tries to get three that count, as a fast export may be too far along when the
    // store is cut.
    for (int attempt = 0; attempt < 12 && counted < 3; ++attempt) {
      SCOPED_TRACE(std::string(during_export ? "during the export"
                                             : "before the checking pass") +
                   ", try " + std::to_string(attempt));
      ScopedTempDir dir;
      WriteFile("acme.json", old_store);
      std::atomic<bool> started{false}, finished{false};
      ProcessResult r;
      size_t out_by_then = 0;
      if (during_export) {
        std::thread run([&] {
          r = Certlift();
          finished = true;
        });
        for (int wait = 0; wait < 20000 && Listing().size() < 2; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // What was out when the store was cut decides whether the try
        // counts.
        bool late = false;
        RewriteInPieces("acme.json", new_store, &started, [&] {
          // Both values are taken at the moment the store is empty. Taken after the rewrite, they
          // would include what the export did during its pauses.
          late = finished;
          out_by_then = Listing().size();
        });
        // Joined before the `continue` below: `r` may be read only then, and destroying a thread
        // that was not joined ends the process.
        run.join();
        // A full export lists 4001 names, so more than 2000 means that about half was out.
        if (late || out_by_then > static_cast<size_t>(kEntries)) continue;
      } else {
        std::thread rewrite(
            [&] { RewriteInPieces("acme.json", new_store, &started); });
        while (!started) std::this_thread::yield();
        // Starts once the first piece is in, while the rest of the store is still being written.
        r = Certlift();
        rewrite.join();
      }
      ++counted;
      EXPECT_EQ(0, r.status);
      // The half-written store must not show up in the log, not even as a parse error that was
      // later overcome.
      EXPECT_EQ("", r.out);
      for (int i = 0; i < kEntries; ++i) {
        std::string name = "host" + std::to_string(i) + ".example.org";
        // The "c" that begins the filler closes the number; without it "new cert 1" would also
        // match the text of entry 10.
        ASSERT_EQ(0u, ReadBytes(name + ".crt")
                          .find("new cert " + std::to_string(i) + "c"))
            << name;
        ASSERT_EQ(
            0u,
            ReadBytes(name + ".key").find("new key " + std::to_string(i) + "k"))
            << name;
      }
    }
    // Fails when the twelve tries ran out before three of them counted.
    EXPECT_EQ(3, counted) << "the export ended before the store was rewritten";
  }
}

}  // namespace
}  // namespace certlift
