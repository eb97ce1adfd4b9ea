/*
 * Exercises the export of single entries against an in-memory disk: decoding the two base64 texts,
 * refusing names, writing a .crt and a .key file, and logging failures. The fixture builds an
 * entry from three texts and hands it to the export chosen by the test parameter, so one set of
 * cases covers both. Results are read back from the virtual disk and the captured log.
 */
#include "export.h"

#include <gtest/gtest.h>

#include <thread>

#include "task_pool.h"
#include "test_support.h"

namespace certlift {
namespace {

/// Runs every case with both exports: the one with two file tasks
/// (false) and the one that writes both files on its own thread (true).
struct ExportTest : testing::TestWithParam<bool> {
  // The tests inspect the disk and the log as soon as this returns, so both exports have to finish
  // their two files first.
  void Export(std::string_view main, std::string_view cert,
              std::string_view key) {
    Certificate entry;
    entry.Domain.Main = main;
    entry.Certificate = cert;
    entry.Key = key;
    if (GetParam())
      ExportEntry(entry, &context);
    else
      DecodeAndWrite(entry, &context);
  }

  VirtualDisk disk;
  CapturedLog log;
  TaskPool pool{2};
  NameLocks locks;
  ExportContext context{&pool, &disk, &log.log, &locks};
};

TEST_P(ExportTest, WritesDecodedBytesWithTheirAccess) {
  Export("shop.example.org", "Y2VydA==", "a2V5\r\nYnl0ZXM=");
  EXPECT_EQ("cert", disk.files["shop.example.org.crt"]);
  EXPECT_EQ("keybytes", disk.files["shop.example.org.key"]);
  EXPECT_EQ(FileAccess::Public, disk.access["shop.example.org.crt"]);
  EXPECT_EQ(FileAccess::Private, disk.access["shop.example.org.key"]);
  EXPECT_TRUE(log.lines.empty());
}

TEST_P(ExportTest, EmptyTextsAndNameGiveEmptyFiles) {
  Export("", "", "");
  EXPECT_EQ(2u, disk.files.size());
  // at() throws for a missing file, where operator[] would add an empty one and let the comparison
  // pass.
  EXPECT_EQ("", disk.files.at(".crt"));
  EXPECT_EQ("", disk.files.at(".key"));
  EXPECT_TRUE(log.lines.empty());
}

TEST_P(ExportTest, UndecodableTextLeavesOnlyItsOwnFileUnwritten) {
  disk.files["a.key"] = "old key";
  // QUJDRA is one whole group, QUJD, and an incomplete one, RA; the error names the offset where
  // the incomplete group starts, 4.
  Export("a", "Y2VydA==", "QUJDRA");
  EXPECT_EQ("cert", disk.files["a.crt"]);
  EXPECT_EQ("old key", disk.files["a.key"]);
  EXPECT_EQ(std::vector<std::string>{"illegal base64 data at input byte 4"},
            log.Messages());
}

TEST_P(ExportTest, WriteFailureIsLoggedWithTheDisksText) {
  disk.failures["a.crt"] = "open a.crt: Permission denied";
  Export("a", "Y2VydA==", "a2V5");
  EXPECT_EQ(0u, disk.files.count("a.crt"));
  EXPECT_EQ("key", disk.files["a.key"]);
  EXPECT_EQ(std::vector<std::string>{"open a.crt: Permission denied"},
            log.Messages());
}

TEST_P(ExportTest, NamesOutsideTheWorkingDirectoryAreRefused) {
  for (std::string main :
       {std::string("../x"), std::string("sub/x"), std::string("/etc/x"),
        std::string("a\\b"), std::string("c:x"), std::string("a\0b", 3)}) {
    log.lines.clear();
    Export(main, "Y2VydA==", "a2V5");
    EXPECT_TRUE(disk.files.empty()) << main;
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(2u, messages.size()) << main;
    // Sorted because the two files' messages may arrive in either order; .crt then comes before
    // .key.
    std::sort(messages.begin(), messages.end());
    EXPECT_NE(std::string::npos,
              messages[0].find("refused file name '" + main + ".crt'"));
    EXPECT_NE(std::string::npos,
              messages[1].find("refused file name '" + main + ".key'"));
  }
}

TEST_P(ExportTest, DecodeFailureIsReportedBeforeARefusedName) {
  Export("../x", "QQ", "a2V5");
  std::vector<std::string> messages = log.Messages();
  std::sort(messages.begin(), messages.end());
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("illegal base64 data at input byte 0", messages[0]);
  EXPECT_EQ(0u, messages[1].find("refused file name '../x.key'"));
}

TEST_P(ExportTest, EntriesSharingAMainNameNeverMixTheirFiles) {
  // Many threads export two entries of one main name at once: the two files
  // must always come from the same entry.
  std::vector<std::thread> threads;
  // Neighbouring threads start on opposite parities, so at the same i one exports "1" (MQ==) and
  // the other "2" (Mg==).
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i)
        Export("same",
               (t + i) % 2 ? "MQ==" : "Mg==", (t + i) % 2 ? "MQ==" : "Mg==");
    });
  for (std::thread& t : threads) t.join();
  if (GetParam()) {
    EXPECT_EQ(disk.files["same.crt"], disk.files["same.key"]);
  }
  // 4 threads times 200 exports times two files, counting writes that repeat the content already
  // there.
  EXPECT_EQ(1600u, disk.writes.size());
}

INSTANTIATE_TEST_SUITE_P(BothExports, ExportTest, testing::Bool());

TEST(IsPlainFileNameTest, AcceptsNamesThatStayInTheDirectory) {
  // An empty main name gives .crt and the name "." gives ..key: leading dots alone do not make a
  // path.
  for (const char* name : {".crt", "..key", "*.example.org.crt", "a b.key",
                           "xn--bcher-kva.example.crt", "bücher.crt"})
    EXPECT_TRUE(IsPlainFileName(name)) << name;
}

}  // namespace
}  // namespace certlift
