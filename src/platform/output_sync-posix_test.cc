#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/output_sync.h"
#include "test_support.h"

namespace certlift {
namespace {

/// Writes `count` new files into the working directory through `sync`, as
/// a run does, each reported written before it is closed.
void WriteFiles(OutputSync* sync, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    sync->BeforeWrite();
    ASSERT_EQ(1, write(fd, "x", 1));
    sync->Written(fd, name, false);
    close(fd);
  }
}

TEST(OutputSyncTest, FewFilesAreSyncedEachAndManyByTheirFileSystem) {
  struct Case {
    size_t files;
    SyncWay way;
  } cases[] = {
      {0, SyncWay::Nothing},
      {1, SyncWay::EachFile},
      {kSyncEachFileLimit, SyncWay::EachFile},
      {kSyncEachFileLimit + 1, SyncWay::FileSystem},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    OutputSync sync;
    WriteFiles(&sync, c.files);
    EXPECT_EQ(c.way, sync.Way()) << c.files << " files";
    std::string err;
    EXPECT_TRUE(sync.Finish(&err)) << c.files << " files: " << err;
    // What comes after starts over, as when the run exports again.
    EXPECT_EQ(SyncWay::Nothing, sync.Way()) << c.files << " files";
    WriteFiles(&sync, 0);
    EXPECT_TRUE(sync.Finish(&err)) << err;
  }
}

/// Stages a new file for the name `leaf` in the working directory, as a run
/// does for each file of an entry.
StagedFile NewFile(const std::string& leaf) {
  StagedFile file;
  file.temp = "." + leaf + ".tmp";
  file.leaf = file.name = leaf;
  file.fresh = true;
  file.fd =
      open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(file.fd, 0) << file.temp;
  EXPECT_EQ(1, write(file.fd, "x", 1));
  return file;
}

TEST(OutputSyncTest, ManyNewFilesTakeTheirNamesInBoundedBatches) {
  ScopedTempDir dir;
  OutputSync sync;
  auto stage_pair = [&](size_t i) {
    sync.BeforeWrite();
    std::vector<StagedFile> pair;
    pair.push_back(NewFile("e" + std::to_string(i) + ".crt"));
    pair.push_back(NewFile("e" + std::to_string(i) + ".key"));
    sync.Stage(std::move(pair));
  };
  const size_t pairs = kPlaceBatchFiles / 2;
  for (size_t i = 0; i < pairs + 1; ++i) stage_pair(i);
  EXPECT_EQ(SyncWay::FileSystem, sync.Way());
  // The first batch is in place before the run ends; the rest waits.
  EXPECT_EQ(0, access("e0.crt", F_OK));
  EXPECT_EQ(0,
            access(("e" + std::to_string(pairs - 1) + ".key").c_str(), F_OK));
  EXPECT_NE(0, access(("e" + std::to_string(pairs) + ".crt").c_str(), F_OK));
  EXPECT_TRUE(sync.Waiting("e" + std::to_string(pairs) + ".crt"));
  EXPECT_FALSE(sync.Waiting("e0.crt"));
  std::string err;
  EXPECT_TRUE(sync.Finish(&err)) << err;
  EXPECT_EQ(0, access(("e" + std::to_string(pairs) + ".key").c_str(), F_OK));
  EXPECT_NE(0,
            access((".e" + std::to_string(pairs) + ".key.tmp").c_str(), F_OK));
}

/// Makes the file `name` in the working directory, holding `content`.
void WriteFile(const std::string& name, const std::string& content) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name;
  EXPECT_EQ(static_cast<ssize_t>(content.size()),
            write(fd, content.data(), content.size()));
  close(fd);
}

// A listing of what runs left behind serves the next run while the caller
// vouches that no new file was made since; without its word, a run lists
// the folder anew.
TEST(OutputSyncTest, AListingServesAgainOnlyOnTheCallersWord) {
  ScopedTempDir dir;
  const std::string a = ".a.crt.0123456789ab.tmp",
                    b = ".b.crt.0123456789ab.tmp";
  WriteFile(a, "left");
  OutputSync sync;
  std::string err;
  auto run = [&](bool trust, const std::vector<std::string>& exported) {
    sync.TrustListing(trust);
    sync.BeforeWrite();
    for (const std::string& leaf : exported) sync.RemoveLeftoversOf(leaf);
    EXPECT_TRUE(sync.Finish(&err)) << err;
  };
  run(true, {"x.crt"});  // nothing listed yet: it lists
  EXPECT_EQ(0, access(a.c_str(), F_OK));
  WriteFile(b, "left");  // made behind the caller's back
  run(true, {"a.crt", "b.crt"});
  EXPECT_NE(0, access(a.c_str(), F_OK)) << "listed before";
  EXPECT_EQ(0, access(b.c_str(), F_OK)) << "listed again";
  run(false, {"b.crt"});
  EXPECT_NE(0, access(b.c_str(), F_OK)) << "not listed again";
}

}  // namespace
}  // namespace certlift
