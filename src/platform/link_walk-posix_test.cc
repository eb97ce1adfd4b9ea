/*
 * Runs the walk and the open that follows it against real files, links and owners. ReadThrough
 * joins the two calls and folds content, error number or refusal into one string, so that a table
 * row can expect any of them. The swap test makes the calls itself, because it has to change the
 * name between them.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/link_walk.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// The content read through a walk of `path`, or "error N" / the refusal.
std::string ReadThrough(const std::string& path) {
  HeldPath end;
  int error = 0;
  std::string refusal;
  // A refusal leaves `error` at 0, so the refusal text decides which of the two is reported.
  if (!WalkPath(path, &end, &error, &refusal))
    return refusal.empty() ? "error " + std::to_string(error) : refusal;
  int fd = OpenHeld(end, O_RDONLY);
  if (fd < 0) return "open error " + std::to_string(errno);
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return n < 0 ? "read error" : std::string(buf, static_cast<size_t>(n));
}

void Write(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(text.size()),
            write(fd, text.data(), text.size()));
  close(fd);
}

TEST(LinkWalkTest, LeadsWhereTheSystemLeads) {
  ScopedTempDir dir;
  const std::string root = fs::current_path().string();
  fs::create_directories("a/b");
  Write("a/b/f", "file");
  fs::create_symlink("b/f", "a/rel");
  fs::create_symlink(root + "/a/b", "abs");
  // Read from a/b, this leads back to a. So "a/b/up/../a/b/f" reaches the file only if ".." is
  // taken from a, where the link led; folding "up/.." as text would look for a/b/a/b/f.
  fs::create_symlink("../../a", "a/b/up");
  fs::create_symlink("loop", "loop");
  fs::create_symlink("missing", "dangling");
  struct Case {
    std::string path;
    std::string got;
  } cases[] = {
      {"a/b/f", "file"},
      {"./a//b/./f", "file"},
      {"a/rel", "file"},
      {"abs/f", "file"},
      {root + "/abs/up/rel", "file"},
      {"a/b/up/../a/b/f", "file"},
      {"a/b/../b/f", "file"},
      {"a/nothing", "error " + std::to_string(ENOENT)},
      {"dangling", "error " + std::to_string(ENOENT)},
      {"loop", "error " + std::to_string(ELOOP)},
      {"a/b/f/x", "error " + std::to_string(ENOTDIR)},
      {"a/b/f/", "error " + std::to_string(ENOTDIR)},
      {"", "error " + std::to_string(ENOENT)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, ReadThrough(c.path)) << c.path;
}

TEST(LinkWalkTest, TheSystemsLinksToOpenFilesAreFollowed) {
  ScopedTempDir dir;
  Write("f", "held");
  int fd = open("f", O_RDONLY);
  ASSERT_GE(fd, 0);
  unlink("f");  // the link names no path that still leads to it
  EXPECT_EQ("held", ReadThrough("/proc/self/fd/" + std::to_string(fd)));
  close(fd);
}

TEST(LinkWalkTest, ANameSwappedAfterTheWalkIsNotOpened) {
  ScopedTempDir dir;
  Write("f", "walked");
  Write("other", "swapped in");
  // Each round meets a different check in OpenHeld: a plain file differs in device or inode, while
  // a link fails with ELOOP under O_NOFOLLOW, which is turned into ESTALE.
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "for a link" : "for a file");
    HeldPath end;
    int error = 0;
    std::string refusal;
    ASSERT_TRUE(WalkPath("f", &end, &error, &refusal));
    fs::rename("f", "walked");
    if (as_link)
      fs::create_symlink("other", "f");
    else
      fs::copy_file("other", "f");
    EXPECT_EQ(-1, OpenHeld(end, O_RDONLY));
    EXPECT_EQ(ESTALE, errno);
    // The walked file gets its name back, since the second round walks "f" again.
    fs::remove("f");
    fs::rename("walked", "f");
  }
}

TEST(LinkWalkTest, AnotherUsersLinkLeadsOnlyToThatUsersFiles) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing links to another user needs root";
  // Must differ from root, as the rule exempts links of root and of the process's own user, here
  // both 0.
  const uid_t kOther = 65534;
  ScopedTempDir dir;
  fs::create_directories("mine");
  fs::create_directories("theirs");
  Write("mine/f", "mine");
  Write("theirs/f", "theirs");
  ASSERT_EQ(0, chown("theirs", kOther, kOther));
  ASSERT_EQ(0, chown("theirs/f", kOther, kOther));
  auto plant = [&](const char* target, const char* link, uid_t owner) {
    fs::create_symlink(target, link);
    // lchown changes the link itself; chown would follow it and hand over the target.
    ASSERT_EQ(0, lchown(link, owner, owner));
  };
  plant("mine/f", "to_mine", kOther);
  plant("theirs/f", "to_theirs", kOther);
  plant("mine", "to_my_folder", kOther);
  plant("theirs", "to_their_folder", kOther);
  plant("to_mine", "root_to_theirs_to_mine", 0);
  // Both links end at mine/f, so their checks stand side by side in the queue. The inner one,
  // to_mine, fails first, then the walk looks on and names the outer link. With root's link above,
  // only to_mine has a check.
  plant("to_mine", "theirs_to_theirs_to_mine", kOther);
  const std::string refused = " belongs to another user than what it leads to";
  struct Case {
    const char* path;
    std::string got;
  } cases[] = {
      {"to_mine", "the link to_mine" + refused},
      {"to_theirs", "theirs"},
      {"to_my_folder/f", "the link to_my_folder" + refused},
      {"to_their_folder/f", "theirs"},
      {"to_their_folder/../mine/f", "mine"},
      {"root_to_theirs_to_mine", "the link to_mine" + refused},
      {"theirs_to_theirs_to_mine",
       "the link theirs_to_theirs_to_mine" + refused},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, ReadThrough(c.path)) << c.path;
}

}  // namespace
}  // namespace certlift
