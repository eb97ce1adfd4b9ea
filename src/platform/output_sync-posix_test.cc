#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace certlift
