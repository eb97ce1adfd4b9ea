/*
 * Checks which paths count as an absent store, and drives a real inotify watch through a store
 * renamed into place, one written in place and a folder that appears late. Events are made first,
 * then awaited with Readable, since TakeNews itself does not wait.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"
#include "watch/store_watch.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(StoreWatchTest, OnlyARegularFileIsAStore) {
  ScopedTempDir dir;
  std::string reason;
  EXPECT_TRUE(StoreAbsent("acme.json", &reason));
  EXPECT_EQ("No such file or directory", reason);
  EXPECT_TRUE(StoreAbsent("missing/acme.json", &reason));
  // A FIFO without a writer would block whoever opened it for reading, so this also shows that the
  // path is not opened.
  ASSERT_EQ(0, mkfifo("fifo.json", 0600));
  EXPECT_TRUE(StoreAbsent("fifo.json", &reason));
  EXPECT_EQ("not a regular file (a FIFO)", reason);
  fs::create_directory("folder.json");
  EXPECT_TRUE(StoreAbsent("folder.json", &reason));
  EXPECT_EQ("not a regular file (a folder)", reason);
  EXPECT_TRUE(StoreAbsent("/dev/null", &reason));
  EXPECT_EQ("not a regular file (a device)", reason);
  WriteFile("acme.json", "{}");
  // A marker that shows `reason` is left alone when the store is there.
  reason = "unchanged";
  EXPECT_FALSE(StoreAbsent("acme.json", &reason));
  EXPECT_EQ("unchanged", reason);
}

/// Whether news is waiting on the watch, within a second.
bool Readable(const StoreWatch& watch) {
  pollfd fd{watch.fd(), POLLIN, 0};
  // A timeout returns 0 and an error -1, so both read as no news.
  return poll(&fd, 1, 1000) == 1;
}

TEST(StoreWatchTest, TellsAStoreRenamedIntoPlaceFromOneWrittenInPlace) {
  ScopedTempDir dir;
  fs::create_directory("store");
  StoreWatch watch;
  std::string err;
  ASSERT_TRUE(watch.Start("store/acme.json", &err)) << err;
  bool whole = false;
  EXPECT_FALSE(watch.TakeNews(&whole));
  // The write happens under another name and is passed over; only the rename brings an event for
  // the store's name, so the news is whole.
  WriteFile("store/acme.json.tmp", "{}");
  fs::rename("store/acme.json.tmp", "store/acme.json");
  ASSERT_TRUE(Readable(watch));
  EXPECT_TRUE(watch.TakeNews(&whole));
  EXPECT_TRUE(whole);
  // The file exists by now, so this is truncated and written under its own name, and its closing
  // does not prove that the content is complete.
  WriteFile("store/acme.json", "{ }");
  ASSERT_TRUE(Readable(watch));
  EXPECT_TRUE(watch.TakeNews(&whole));
  EXPECT_FALSE(whole);
  // Other names in the folder are passed over.
  WriteFile("store/other.crt", "x");
  EXPECT_FALSE(watch.TakeNews(&whole));
}

TEST(StoreWatchTest, WatchesTheFolderAboveUntilTheStoresFolderAppears) {
  ScopedTempDir dir;
  StoreWatch watch;
  std::string err;
  // Neither "a/b" nor "a" exists, so the watch climbs to ".".
  ASSERT_TRUE(watch.Start("a/b/acme.json", &err)) << err;
  EXPECT_EQ(".", watch.watched());
  fs::create_directories("a/b");
  ASSERT_TRUE(Readable(watch));
  // The event is about "a", but the new search starts at "a/b" again and finds it directly, even
  // though it was made while only "." was watched.
  EXPECT_TRUE(watch.TakeNews());
  EXPECT_EQ("a/b", watch.watched());
}

}  // namespace
}  // namespace certlift
