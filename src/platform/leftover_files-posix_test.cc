#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/interrupt.h"
#include "platform/leftover_files.h"
#include "test_support.h"

namespace certlift {
namespace {

/// Makes an empty file `name` in the working directory.
void Touch(const char* name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name;
  close(fd);
}

TEST(LeftoverFilesTest, ARunWaitsForTheRunWritingThereAndThenSaysWhatItLeft) {
  ScopedTempDir dir;
  Touch(".a.crt.0123456789ab.tmp");  // of a run that ended long ago
  int writing = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  LeftoverFiles first;
  ASSERT_EQ(FolderLock::Held,
            LockAndFindLeftovers(writing, &first, nullptr, nullptr));
  ASSERT_EQ(1u, first.by_leaf.count("a.crt"));
  // That run makes its own new file; another run begins meanwhile.
  Touch(".b.crt.00000000000b.tmp");
  int waiting = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::atomic<int> told{0};
  std::atomic<bool> done{false};
  LeftoverFiles second;
  FolderLock got = FolderLock::Stopped;
  std::thread other([&] {
    got = LockAndFindLeftovers(waiting, &second, nullptr, [&] { ++told; });
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "it did not wait";
  EXPECT_EQ(1, told.load());
  // The first run ends, killed before it could remove its new file: now
  // that is a leftover too.
  close(writing);
  other.join();
  EXPECT_EQ(FolderLock::Held, got);
  EXPECT_EQ(1, told.load());
  EXPECT_EQ(1u, second.by_leaf.count("a.crt"));
  EXPECT_EQ(1u, second.by_leaf.count("b.crt"));
  close(waiting);
}

TEST(LeftoverFilesTest, AStopEndsTheWaitWithNothingHeld) {
  ScopedTempDir dir;
  int writing = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  LeftoverFiles first, second;
  ASSERT_EQ(FolderLock::Held,
            LockAndFindLeftovers(writing, &first, nullptr, nullptr));
  int waiting = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  StopFlag stop;
  std::atomic<int> told{0};
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RequestStop(&stop, 15);
  });
  EXPECT_EQ(FolderLock::Stopped,
            LockAndFindLeftovers(waiting, &second, &stop, [&] { ++told; }));
  raise.join();
  EXPECT_EQ(1, told.load());
  EXPECT_FALSE(second.listed);
  // Nothing is held: the first run still has the folder to itself.
  int third = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(writing);
  LeftoverFiles later;
  EXPECT_EQ(FolderLock::Held,
            LockAndFindLeftovers(third, &later, &stop, nullptr));
  close(third);
  close(waiting);
}

TEST(LeftoverFilesTest, ALeftoverOfALongNameIsRemovedWhenThatNameIsExported) {
  ScopedTempDir dir;
  // A run cuts a long output name in the name of its new file.
  const std::string leaf = std::string(240, 'x') + ".key";
  const std::string left = "." + std::string(200, 'x') + ".0123456789ab.tmp";
  Touch(left.c_str());
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  LeftoverFiles found;
  ASSERT_EQ(FolderLock::Held,
            LockAndFindLeftovers(folder, &found, nullptr, nullptr));
  RemoveLeftovers(folder, leaf, &found);
  EXPECT_FALSE(std::filesystem::exists(left));
  close(folder);
}

}  // namespace
}  // namespace certlift
