/*
 * Performs real file operations in a folder under a live inotify watch and checks what Untouched
 * and TakeTidy conclude from them. Each table case gets a fresh folder and a fresh watch, so no
 * event carries over from one to the next. Untouched has to run before TakeTidy, because it alone
 * reads the queued events; TakeTidy only judges what was gathered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.h"
#include "watch/output_watch.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

/// A new content renamed over `name`, as the export puts one in place.
void PutInPlace(const std::string& name, const std::string& content) {
  // The temporary name ends in ".tmp", so writing it and changing its mode are no events of an
  // output file; only the rename below brings one, IN_MOVED_TO.
  std::string temp = "." + name + ".0123456789ab.tmp";
  WriteFile(temp, content);
  chmod(temp.c_str(), 0600);
  fs::rename(temp, name);
}

TEST(OutputWatchTest, TellsOthersChangesOfOutputFilesFromItsOwn) {
  struct Case {
    const char* what;
    std::function<void()> act;
    bool untouched;
  };
  // The verdicts are for "a.crt" as the only own name. Putting it in place passes, but writing it
  // in place gives IN_MODIFY, which is not among a file's own events. "b.key" put in place has the
  // right events and the wrong name.
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"own file put in place", [] { PutInPlace("a.crt", "new"); }, true},
      {"other files", [] { WriteFile("acme.json", "{}"); }, true},
      {"written in place", [] { WriteFile("b.crt", "x"); }, false},
      {"own name written in place", [] { WriteFile("a.crt", "x"); }, false},
      {"another name put in place", [] { PutInPlace("b.key", "x"); }, false},
      {"removed", [] { fs::remove("b.crt"); }, false},
      {"mode changed", [] { chmod("b.key", 0644); }, false},
      {"renamed away", [] { fs::rename("b.key", "b.key.old"); }, false},
      {"name in other case", [] { WriteFile("c.KEY", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    // Written before Start, so that they queue no events.
    WriteFile("a.crt", "old");
    WriteFile("b.crt", "old");
    WriteFile("b.key", "old");
    OutputWatch watch;
    ASSERT_TRUE(watch.Start());
    EXPECT_TRUE(watch.Untouched());
    c.act();
    EXPECT_EQ(c.untouched, watch.Untouched({"a.crt"}));
    // What was read is not told again.
    EXPECT_TRUE(watch.Untouched());
    // A change by others makes one answer false but does not end the watch.
    EXPECT_TRUE(watch.active());
  }
}

// A listing of what runs left behind holds while every new file made since
// went again; one made and left, by whoever, means listing anew.
TEST(OutputWatchTest, TellsWhetherANewFileWasMadeAndLeft) {
  const std::string kNew = ".a.crt.0123456789ab.tmp";
  struct Case {
    const char* what;
    std::function<void()> act;
    bool tidy;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"own file put in place", [] { PutInPlace("a.crt", "new"); }, true},
      {"a new file made and left", [&] { WriteFile(kNew, "x"); }, false},
      {"made, then removed",
       [&] {
         WriteFile(kNew, "x");
         fs::remove(kNew);
       },
       true},
      {"renamed in from elsewhere",
       [&] {
         // The first name lies in the watched folder too, but is not one a run gives; the new file
         // is therefore noticed by IN_MOVED_TO alone, without an IN_CREATE of its own.
         WriteFile("elsewhere", "x");
         fs::rename("elsewhere", kNew);
       },
       false},
      {"a hidden file not named so", [] { WriteFile(".a.crt.tmp", "x"); },
       true},
      {"too many to follow, then removed",
       [] {
         // 1100 files pass the 1024 that are followed: the set is cleared and marked as lost, and
         // removing the files afterwards cannot undo that.
         for (int i = 0; i < 1100; ++i)
           WriteFile(".a" + std::to_string(i) + ".crt.0123456789ab.tmp", "x");
         for (int i = 0; i < 1100; ++i)
           fs::remove(".a" + std::to_string(i) + ".crt.0123456789ab.tmp");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    OutputWatch watch;
    ASSERT_TRUE(watch.Start());
    c.act();
    // Called for its reading of the queue, which feeds TakeTidy; its answer does not matter here.
    watch.Untouched();
    EXPECT_EQ(c.tidy, watch.TakeTidy());
    // Each call starts over.
    EXPECT_TRUE(watch.TakeTidy());
  }
}

TEST(OutputWatchTest, FolderGoneEndsTheWatch) {
  ScopedTempDir dir;
  fs::create_directory("out");
  // Start watches the working directory, so the test has to stand in the folder it will remove.
  ASSERT_EQ(0, chdir("out"));
  OutputWatch watch;
  ASSERT_TRUE(watch.Start());
  ASSERT_EQ(0, chdir(".."));
  // Removing the folder ends with IN_IGNORED, on which Untouched closes the descriptor.
  fs::remove("out");
  EXPECT_FALSE(watch.Untouched());
  EXPECT_FALSE(watch.active());
  EXPECT_FALSE(watch.Untouched());
  // False although no new file was made: without a running watch nothing is known about the
  // folder.
  EXPECT_FALSE(watch.TakeTidy());
}

}  // namespace
}  // namespace certlift
