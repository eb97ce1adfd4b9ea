/*
 * Exports single entries through DecodeAndWrite onto an in-memory disk and compares the files,
 * their access and the log lines that result. The fixture gives each test a fresh disk, log and
 * set of name locks, tied together by one context, so successive exports within a test see what
 * earlier ones left. Later tests turn to two entries with one main name, first in either order on
 * one thread, then on two threads at once over a disk with random delays. The last checks the file
 * name rule by itself.
 */
#include "export/export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "test_support.h"

namespace certlift {
namespace {

struct ExportTest : testing::Test {
  void Export(std::string_view main, std::string_view cert,
              std::string_view key) {
    Certificate entry;
    entry.Domain.Main = main;
    entry.Certificate = cert;
    entry.Key = key;
    DecodeAndWrite(entry, &context);
  }

  VirtualDisk disk;
  CapturedLog log;
  NameLocks locks;
  ExportContext context{&disk, &log.log, &locks, {}};
};

// The line break inside the key text is skipped in decoding: "a2V5" gives "key" and "Ynl0ZXM="
// gives "bytes", joined as "keybytes".
TEST_F(ExportTest, WritesDecodedBytesWithTheirAccess) {
  Export("shop.example.org", "Y2VydA==", "a2V5\r\nYnl0ZXM=");
  EXPECT_EQ("cert", disk.files["shop.example.org.crt"]);
  EXPECT_EQ("keybytes", disk.files["shop.example.org.key"]);
  EXPECT_EQ(FileAccess::Public, disk.access["shop.example.org.crt"]);
  EXPECT_EQ(FileAccess::Private, disk.access["shop.example.org.key"]);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ExportTest, EmptyTextsAndNameGiveEmptyFiles) {
  Export("", "", "");
  EXPECT_EQ(2u, disk.files.size());
  // at() throws for a missing file, where operator[] would create an empty one and let the check
  // pass.
  EXPECT_EQ("", disk.files.at(".crt"));
  EXPECT_EQ("", disk.files.at(".key"));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ExportTest, WriteFailureIsLoggedWithTheDisksText) {
  disk.failures["a.crt"] = "open a.crt: Permission denied";
  Export("a", "Y2VydA==", "a2V5");
  EXPECT_EQ(0u, disk.files.count("a.crt"));
  EXPECT_EQ("key", disk.files["a.key"]);
  EXPECT_EQ(std::vector<std::string>{"open a.crt: Permission denied"},
            log.Messages());
}

// With one file failing, the other is written only if neither file had content before. Content in
// either one, even just in the file that failed, holds the good one back, and a "kept file" line
// says so.
TEST_F(ExportTest, WhenOneFileFailsTheOtherKeepsItsContent) {
  const std::string kept_crt =
      "kept file 'a.crt': the other file of its entry could not be written";
  const std::string kept_key =
      "kept file 'a.key': the other file of its entry could not be written";
  struct Case {
    const char* name;
    // The failures map a file name to the error text its write gives.
    std::map<std::string, std::string> before, failures;
    // "a2V5" decodes to "key". "QUJDRA" does not decode: "QUJD" is a full group, but "RA" lacks
    // its padding, hence the error at byte 4.
    const char* key_text;
    std::map<std::string, std::string> after;
    std::vector<std::string> log;
  } cases[] = {
      {"key refused, certificate has content",
       {{"a.crt", "old cert"}, {"a.key", "old key"}},
       {{"a.key", "refused a.key"}},
       "a2V5",
       {{"a.crt", "old cert"}, {"a.key", "old key"}},
       {"refused a.key", kept_crt}},
      {"certificate refused, key has content",
       {{"a.key", "old key"}},
       {{"a.crt", "refused a.crt"}},
       "a2V5",
       {{"a.key", "old key"}},
       {"refused a.crt", kept_key}},
      {"key refused, no certificate yet",
       {},
       {{"a.key", "refused a.key"}},
       "a2V5",
       {{"a.crt", "cert"}},
       {"refused a.key"}},
      {"key undecodable, certificate empty",
       {{"a.crt", ""}},
       {},
       "QUJDRA",
       {{"a.crt", "cert"}},
       {"illegal base64 data at input byte 4"}},
      {"key undecodable, old key, no certificate yet",
       {{"a.key", "old key"}},
       {},
       "QUJDRA",
       {{"a.key", "old key"}},
       {"illegal base64 data at input byte 4", kept_crt}},
      {"key refused while it holds content, no certificate yet",
       {{"a.key", "old key"}},
       {{"a.key", "refused a.key"}},
       "a2V5",
       {{"a.key", "old key"}},
       {"refused a.key", kept_crt}},
      {"key undecodable, no files yet",
       {},
       {},
       "QUJDRA",
       {{"a.crt", "cert"}},
       {"illegal base64 data at input byte 4"}},
      {"key undecodable, empty key, old certificate",
       {{"a.crt", "old cert"}, {"a.key", ""}},
       {},
       "QUJDRA",
       {{"a.crt", "old cert"}, {"a.key", ""}},
       {"illegal base64 data at input byte 4", kept_crt}},
      {"both refused: both lines, nothing kept",
       {{"a.crt", "old cert"}, {"a.key", "old key"}},
       {{"a.crt", "refused a.crt"}, {"a.key", "refused a.key"}},
       "a2V5",
       {{"a.crt", "old cert"}, {"a.key", "old key"}},
       {"refused a.crt", "refused a.key"}},
  };
  for (const Case& c : cases) {
    disk.files = c.before;
    disk.failures = c.failures;
    log.lines.clear();
    Export("a", "Y2VydA==", c.key_text);
    // Comparing the whole map also catches a file that should not exist, such as an empty one left
    // by a refused write.
    EXPECT_EQ(c.after, disk.files) << c.name;
    // Order counts here: the cause comes before the "kept file" line, and the certificate's
    // failure before the key's.
    EXPECT_EQ(c.log, log.Messages()) << c.name;
  }
}

TEST_F(ExportTest, NamesOutsideTheWorkingDirectoryAreRefused) {
  struct Case {
    // A std::string, since the name with a zero byte would be cut short as a C string.
    std::string main;
    std::string shown;  // as the log line shows it
  } cases[] = {
      {"../x", "../x"}, {"sub/x", "sub/x"}, {"/etc/x", "/etc/x"},
      {"a\\b", "a\\b"}, {"c:x", "c:x"},     {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    Export(c.main, "Y2VydA==", "a2V5");
    EXPECT_TRUE(disk.files.empty()) << c.shown;
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(2u, messages.size()) << c.shown;
    // Sorting puts the .crt line before the .key line, so the test does not depend on which is
    // logged first.
    std::sort(messages.begin(), messages.end());
    EXPECT_NE(std::string::npos,
              messages[0].find("refused file name '" + c.shown + ".crt'"));
    EXPECT_NE(std::string::npos,
              messages[1].find("refused file name '" + c.shown + ".key'"));
  }
}

// "QQ" lacks its padding, so the certificate fails at byte 0 and its name is not reported; the key
// decodes and gets as far as the name check.
TEST_F(ExportTest, DecodeFailureIsReportedBeforeARefusedName) {
  Export("../x", "QQ", "a2V5");
  std::vector<std::string> messages = log.Messages();
  std::sort(messages.begin(), messages.end());
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("illegal base64 data at input byte 0", messages[0]);
  EXPECT_EQ(0u, messages[1].find("refused file name '../x.key'"));
}

TEST_F(ExportTest, EntriesSharingAMainNameNeverPairANewFileWithAnOldOne) {
  // Two entries of one main name, each with one text that does not decode,
  // beside a key from before the run: in either order, neither entry may
  // put its certificate beside that key.
  const std::string crt = Base64Encode("CRT-A"), key = Base64Encode("KEY-B");
  struct Entry {
    const char* cert;
    const char* key;
  } entries[2] = {{crt.c_str(), "QQ"}, {"QQ", key.c_str()}};
  for (int first = 0; first < 2; ++first) {
    disk.files = {{"same.key", "old key"}};
    log.lines.clear();
    // With first = 1, i runs over 1 and 2, so the entries are exported in the order 1, 0.
    for (int i = first; i < first + 2; ++i)
      Export("same", entries[i % 2].cert, entries[i % 2].key);
    EXPECT_EQ((std::map<std::string, std::string>{{"same.key", "old key"}}),
              disk.files)
        << "entry " << first << " first";
    // Each entry logs two lines: its decode error and the "kept file" line for its other text.
    EXPECT_EQ(4u, log.lines.size()) << "entry " << first << " first";
  }
}

/// A disk whose writes each take a moment of varying length, so that
/// exports running at the same time overlap in every order.
struct SlowDisk : VirtualDisk {
  bool Commit(OutputFile* out, std::string* err) override {
    // One generator per thread, seeded from the thread's id, so that the threads share no
    // generator state and need no lock for it.
    thread_local std::minstd_rand random(static_cast<unsigned>(
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    return VirtualDisk::Commit(out, err);
  }
};

TEST(ExportPairTest, EntriesSharingAMainNameLeaveTheFilesOfOne) {
  SlowDisk disk;
  CapturedLog log;
  NameLocks locks;
  // Both threads must use this one context: the locks in it are what they have in common to keep a
  // pair together.
  ExportContext context{&disk, &log.log, &locks, {}};
  const std::string texts[] = {Base64Encode("CRT-0"), Base64Encode("KEY-0"),
                               Base64Encode("CRT-1"), Base64Encode("KEY-1")};
  Certificate entries[2];
  for (int i = 0; i < 2; ++i) {
    entries[i].Domain.Main = "same";
    entries[i].Certificate = texts[2 * i];
    entries[i].Key = texts[2 * i + 1];
  }
  // A single round may happen not to overlap, so the race is run many times; from the second round
  // on, both files already have content.
  for (int round = 0; round < 100; ++round) {
    std::thread other([&] { DecodeAndWrite(entries[1], &context); });
    DecodeAndWrite(entries[0], &context);
    // The disk's files are read only after the join, when no other thread can be writing them.
    other.join();
    std::string cert = disk.files["same.crt"], key = disk.files["same.key"];
    // Either entry may win, but both files must be from the same one: "KEY-1" leaves "1" after
    // four characters, so the certificate must be "CRT-1".
    ASSERT_EQ("CRT-" + key.substr(4), cert) << "round " << round;
  }
  EXPECT_TRUE(log.lines.empty());
}

// Leading dots are accepted when no separator follows: an empty main name gives ".crt", and "."
// gives "..key".
TEST(IsPlainFileNameTest, AcceptsNamesThatStayInTheDirectory) {
  for (const char* name : {".crt", "..key", "*.example.org.crt", "a b.key",
                           "xn--bcher-kva.example.crt", "bücher.crt"})
    EXPECT_TRUE(IsPlainFileName(name)) << name;
}

}  // namespace
}  // namespace certlift
