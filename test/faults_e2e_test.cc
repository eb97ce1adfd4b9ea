// Runs the real certlift binary against failing disks, special files in the
// way and broken standard streams: each failure costs only its own file,
// and nothing stops or stalls the run.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "subprocess.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// A run that hangs is ended by this alarm, which outlives the exec, and
/// then fails as a run that did not exit.
constexpr unsigned kHangSeconds = 120;

struct FileId {
  ino_t inode = 0;
  mode_t mode = 0;
};

FileId IdOf(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode & 07777};
}

/// A file system of the test's own, 256 KiB of tmpfs (or, given an image,
/// the ext2 file system in it, through a loop device) at `rw` and a
/// read-only view of the same at `ro`, both gone with this object.
/// Where it can, a child process holds them in a mount namespace of its
/// own and this process reaches them through the child's root directory,
/// so that nothing shows outside, even if the test dies. Where that
/// namespace cannot be kept apart (in a chroot the root is no mount point,
/// so its mounts cannot be made private), root mounts them here, on a
/// folder of the test made a private mount point first.
class PrivateMounts {
 public:
  explicit PrivateMounts(const fs::path& base, fs::path image = {})
      : image_(std::move(image)) {
    fs::path disk = base / "disk";
    fs::create_directories(disk / "rw");
    fs::create_directory(disk / "ro");
    failure = InNamespace(disk);
    if (failure.empty()) return;
    StopChild();
    if (geteuid() != 0) return;
    std::string here = Here(disk);
    if (here.empty()) {
      failure.clear();
      rw = disk / "rw";
      ro = disk / "ro";
    } else {
      failure += "; here: " + here;
    }
  }

  ~PrivateMounts() {
    StopChild();
    // Lazily, when something still holds one: the folder is gone from
    // view at once, and the mount with the last user.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
  }

  /// Why the file systems could not be set up; empty when they are.
  std::string failure;
  fs::path rw;
  fs::path ro;

 private:
  static std::string Failed(const char* what) {
    return std::string(what) + ": " + strerror(errno);
  }

  /// Mounts the ext2 file system in `image` on `rw` through a free loop
  /// device, which is let go again with the last mount of it.
  static std::string MountImage(const fs::path& image, const fs::path& rw) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return Failed("open /dev/loop-control");
    int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string err = file < 0 ? Failed("open the image") : "busy loop devices";
    // Others may take the same free device meanwhile: then another one.
    for (int attempt = 0; file >= 0 && attempt < 20; ++attempt) {
      int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        err = Failed("find a free loop device");
        break;
      }
      std::string device = "/dev/loop" + std::to_string(number);
      int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      struct loop_config config {};
      config.fd = static_cast<uint32_t>(file);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
        err = Failed("attach the image to a loop device");
        close(loop);
        continue;
      }
      err = mount(device.c_str(), rw.c_str(), "ext2", 0, nullptr) != 0
                ? Failed("mount ext2")
                : "";
      close(loop);  // the mount holds the device now, or nothing does
      break;
    }
    if (file >= 0) close(file);
    close(control);
    return err;
  }

  /// Mounts the test's file system on `disk`/rw and its read-only view on
  /// `disk`/ro, putting each mount point in `mounted` once it is mounted.
  static std::string MountBoth(const fs::path& disk, const fs::path& image,
                               std::vector<fs::path>* mounted) {
    fs::path rw = disk / "rw", ro = disk / "ro";
    if (!image.empty()) {
      std::string err = MountImage(image, rw);
      if (!err.empty()) return err;
    } else if (mount("certlift-test", rw.c_str(), "tmpfs", 0,
                     "size=256k,mode=0755")) {
      return Failed("mount tmpfs");
    }
    mounted->push_back(rw);
    if (mount(rw.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return Failed("read-only view");
    mounted->push_back(ro);
    if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
              nullptr) != 0)
      return Failed("read-only view");
    return "";
  }

  /// Sets both up in a child's namespace; returns why not, or an empty
  /// text with `rw` and `ro` set.
  std::string InNamespace(const fs::path& disk) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Failed("pipe");
    if (pipe2(hold, O_CLOEXEC) != 0) {
      std::string err = Failed("pipe");
      close(ready[0]);
      close(ready[1]);
      return err;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      std::string err = Unshare();
      std::vector<fs::path> mounted;
      if (err.empty()) err = MountBoth(disk, image_, &mounted);
      err += '\n';
      if (write(ready[1], err.data(), err.size()) < 0) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    int fork_error = errno;
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    std::string answer;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') answer += c;
    close(ready[0]);
    if (pid_ < 0) return "fork: " + std::string(strerror(fork_error));
    if (!answer.empty()) return answer;
    fs::path root = "/proc/" + std::to_string(pid_) + "/root";
    rw = root / fs::relative(disk / "rw", "/");
    ro = root / fs::relative(disk / "ro", "/");
    std::error_code ec;
    if (!fs::exists(rw, ec))
      return "the mounts cannot be reached from outside: " + rw.string();
    return "";
  }

  /// Runs in the child: a mount namespace whose mounts show nowhere else.
  static std::string Unshare() {
    if (unshare(CLONE_NEWNS) != 0) {
      // Without the privilege, a user namespace of its own brings it.
      uid_t uid = getuid();
      gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Failed("unshare");
      auto put = [](const char* path, const std::string& text) {
        int fd = open(path, O_WRONLY);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return Failed("user namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return Failed("private mounts");
    return "";
  }

  /// Sets both up in this process's namespace on `disk`, bound onto itself
  /// and made private first, so that they show up nowhere else either.
  std::string Here(const fs::path& disk) {
    if (mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return Failed("bind the test's folder");
    mounted_.push_back(disk);
    if (mount(nullptr, disk.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
      return Failed("private mount");
    return MountBoth(disk, image_, &mounted_);
  }

  /// Ends the child that holds the namespace, and the mounts with it.
  void StopChild() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    hold_ = -1;
    pid_ = -1;
  }

  fs::path image_;
  pid_t pid_ = -1;
  int hold_ = -1;
  std::vector<fs::path> mounted_;  ///< mounted here, in mounting order
};

/// Fills the file system that holds `dir` to the last byte.
void FillUp(const fs::path& dir) {
  int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  size_t size = block.size();
  while (size > 0) {
    ssize_t n = write(fd, block.data(), size);
    if (n <= 0) size /= 2;  // the last pages, then the last bytes
  }
  close(fd);
}

ProcessResult CertliftIn(const fs::path& dir,
                         const std::function<void()>& prepare = nullptr,
                         const std::vector<std::string>& args = {},
                         const std::string& program = g_certlift) {
  return RunProcess(program, args, dir, [&] {
    alarm(kHangSeconds);
    if (prepare) prepare();
  });
}

/// Takes on user and group `id` for good, without other groups; true when
/// it could.
bool BecomeUser(uid_t id) {
  return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

/// Copies the program under test into `folder` for user and group `id` to
/// run: the folders above the build may be closed to other users, as
/// root's home is. Returns the copy's path, or an empty text with `why` set
/// when that user cannot run it there.
std::string ProgramFor(uid_t id, const fs::path& folder, std::string* why) {
  fs::path copy = folder / "certlift";
  std::error_code ec;
  fs::copy_file(g_certlift, copy, ec);
  if (!ec) fs::permissions(folder, fs::perms(0755), ec);
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) {
    *why = "cannot copy the program to " + copy.string() + ": " + ec.message();
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(id)) _exit(EPERM);
    _exit(access(copy.c_str(), X_OK) == 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    *why = "cannot try the copy as user " + std::to_string(id);
    return "";
  }
  if (WEXITSTATUS(status) != 0) {
    *why = "user " + std::to_string(id) + " cannot run the copy at " +
           copy.string() + ": " + strerror(WEXITSTATUS(status));
    return "";
  }
  return copy.string();
}

TEST(FaultsTest, SpecialFilesInTheWayFailOnlyTheirOwnFile) {
  ScopedTempDir dir;
  WriteFile(
      "acme.json",
      Store({Entry("full.example", Base64Encode("c"), Base64Encode("k")),
             Entry("fifo.example", Base64Encode("c"), Base64Encode("k")),
             Entry("fine.example", Base64Encode("c"), Base64Encode("k"))}));
  // A link to a device that is always full, and a FIFO that nobody reads
  // (which would block an open for writing forever): neither is a file to
  // write. The other file of each entry is new, so it is written.
  fs::create_symlink("/dev/full", "full.example.crt");
  ASSERT_EQ(0, mkfifo("fifo.example.key", 0644));

  ProcessResult r = CertliftIn(fs::current_path());
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  ASSERT_EQ(2u, messages.size()) << r.out;
  EXPECT_EQ("refused file 'fifo.example.key': it is not a regular file",
            messages[0]);
  EXPECT_EQ("refused file 'full.example.crt': it is not a regular file",
            messages[1]);
  EXPECT_EQ("k", ReadBytes("full.example.key"));
  EXPECT_EQ("c", ReadBytes("fifo.example.crt"));
  EXPECT_EQ("c", ReadBytes("fine.example.crt"));
  EXPECT_EQ("k", ReadBytes("fine.example.key"));
}

TEST(FaultsTest, FilesPlantedByOthersInASharedFolderAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to plant files as another user (nobody)";
  const uid_t nobody = 65534;
  ScopedTempDir dir;
  WriteFile("acme.json",
            Store({Entry("a.example", Base64Encode("c"), Base64Encode("k")),
                   Entry("f.example", Base64Encode("c"), Base64Encode("k"))}));
  // A folder that everyone may write: nobody plants an empty file anyone
  // may read at one key's name, and a FIFO it reads from at the other's.
  ASSERT_EQ(0, chmod(".", 0777));
  WriteFile("a.example.key", "");
  ASSERT_EQ(0, chmod("a.example.key", 0666));
  ASSERT_EQ(0, chown("a.example.key", nobody, nobody));
  ASSERT_EQ(0, mkfifo("f.example.key", 0666));
  ASSERT_EQ(0, chown("f.example.key", nobody, nobody));
  int reader = open("f.example.key", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  ProcessResult r = CertliftIn(fs::current_path());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<std::string>{
                "refused file 'a.example.key': it is a file owned by another "
                "user",
                "refused file 'f.example.key': it is not a regular file"}),
            LogMessages(r.out, "ERRO"));
  EXPECT_EQ("", ReadBytes("a.example.key"));
  char buf[16];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the key reached the FIFO";
  close(reader);
  // The certificates were not there yet, so they are written.
  EXPECT_EQ("c", ReadBytes("a.example.crt"));
  EXPECT_EQ("c", ReadBytes("f.example.crt"));

  // In a folder only its owner may write, the owner put the file there (to
  // hand the key to a service's user, say): it is written, keeping its
  // owner and mode.
  ASSERT_EQ(0, chmod(".", 0755));
  ASSERT_EQ(0, chmod("a.example.key", 0640));
  r = CertliftIn(fs::current_path());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("k", ReadBytes("a.example.key"));
  struct stat st {};
  ASSERT_EQ(0, stat("a.example.key", &st));
  EXPECT_EQ(nobody, st.st_uid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(FaultsTest, UnusableStoreIsOneFatalLineWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"link whose target vanished",
       [] { fs::create_symlink("gone.json", "acme.json"); },
       "Unable to read file 'acme.json', error: open acme.json: No such file "
       "or directory"},
      {"directory", [] { fs::create_directory("acme.json"); },
       "Unable to read file 'acme.json', error: read acme.json: Is a "
       "directory"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    c.make();
    ProcessResult r = CertliftIn(fs::current_path());
    EXPECT_EQ(1, r.status) << c.name;
    std::vector<std::string> messages = LogMessages(r.out, "FTAL");
    ASSERT_EQ(1u, messages.size()) << c.name << ": " << r.out;
    EXPECT_EQ(0u, messages[0].find(c.message)) << messages[0];
    EXPECT_EQ(1u, Listing().size()) << c.name;
  }
}

/// The files of new contents in `dir` (hidden, ending in ".tmp") that no
/// name took: none may be left once a run ended.
std::vector<std::string> NewContentFiles(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name[0] == '.' && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
      left.push_back(name);
  }
  return left;
}

TEST(FaultsTest, FileSizeLimitFailsOneFileAndKeepsTheOneItWouldReplace) {
  ScopedTempDir dir;
  std::string big(10000, 'n');
  WriteFile(
      "acme.json",
      Store({Entry("big.example", Base64Encode(big), Base64Encode(big)),
             Entry("small.example", Base64Encode("c"), Base64Encode("k"))}));
  WriteFile("big.example.key", "old key");
  chmod("big.example.key", 0640);
  FileId before = IdOf("big.example.key");

  // Past the limit the system would end the process unless it is ready
  // for that.
  ProcessResult r = CertliftIn(fs::current_path(), [] {
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  ASSERT_EQ(2u, messages.size()) << r.out;
  EXPECT_EQ("write big.example.crt: File too large", messages[0]);
  EXPECT_EQ("write big.example.key: File too large", messages[1]);
  // The new certificate is not left cut short at the limit.
  EXPECT_FALSE(fs::exists("big.example.crt"));
  EXPECT_EQ("old key", ReadBytes("big.example.key"));
  FileId after = IdOf("big.example.key");
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(0640u, after.mode);
  EXPECT_EQ("c", ReadBytes("small.example.crt"));
  EXPECT_EQ("k", ReadBytes("small.example.key"));
  EXPECT_EQ(std::vector<std::string>{}, NewContentFiles("."));
}

TEST(FaultsTest, FullDiskKeepsTheFileItWouldReplace) {
  ScopedTempDir dir;
  PrivateMounts mounts(dir.path);
  if (!mounts.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << mounts.failure;
  const fs::path& disk = mounts.rw;
  std::string old_key(100, 'o'), new_key(10000, 'n');
  WriteFile(
      disk / "acme.json",
      Store(
          {Entry("keep.example", Base64Encode("short"), Base64Encode(new_key)),
           Entry("fits.example", Base64Encode("short"), Base64Encode("k"))}));
  WriteFile(disk / "keep.example.key", old_key);
  WriteFile(disk / "keep.example.crt", std::string(3000, 'c'));
  WriteFile(disk / "fits.example.key", old_key);
  WriteFile(disk / "fits.example.crt", std::string(3000, 'c'));
  chmod((disk / "keep.example.key").c_str(), 0640);
  FileId before = IdOf(disk / "keep.example.key");
  FillUp(disk);

  ProcessResult r = CertliftIn(disk);
  EXPECT_EQ(0, r.status);
  // A new content needs room of its own beside the old one, which a full
  // disk has not, however short it is: every file keeps its old content,
  // in the same file.
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ((std::vector<std::string>{
                "write fits.example.crt: No space left on device",
                "write fits.example.key: No space left on device",
                "write keep.example.crt: No space left on device",
                "write keep.example.key: No space left on device"}),
            messages)
      << r.out;
  EXPECT_EQ(old_key, ReadBytes(disk / "keep.example.key"));
  FileId after = IdOf(disk / "keep.example.key");
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(0640u, after.mode);
  EXPECT_EQ(std::string(3000, 'c'), ReadBytes(disk / "keep.example.crt"));
  EXPECT_EQ(old_key, ReadBytes(disk / "fits.example.key"));
  EXPECT_EQ(std::string(3000, 'c'), ReadBytes(disk / "fits.example.crt"));
  EXPECT_EQ(std::vector<std::string>{}, NewContentFiles(disk));
}

TEST(FaultsTest, FullDiskLeavesNoPartOfANewFile) {
  ScopedTempDir dir;
  PrivateMounts mounts(dir.path);
  if (!mounts.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << mounts.failure;
  // The store stays off the small file system; only the outputs go there,
  // beside a file that leaves too little room for the new key.
  WriteFile(mounts.rw / "other.pem", std::string(120000, 'o'));
  WriteFile("acme.json",
            Store({Entry("big", Base64Encode("c"),
                         Base64Encode(std::string(200000, 'k')))}));
  ProcessResult r = CertliftIn(mounts.rw, nullptr,
                               {"-acme", (dir.path / "acme.json").string()});
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  ASSERT_EQ(1u, messages.size()) << r.out;
  EXPECT_EQ("write big.key: No space left on device", messages[0]);
  EXPECT_FALSE(fs::exists(mounts.rw / "big.key"));
  EXPECT_EQ("c", ReadBytes(mounts.rw / "big.crt"));
}

/// Makes an empty ext2 file system of `kib` KiB in the file `image`: one
/// on which space cannot be reserved ahead, as on vfat or NFSv3. Returns
/// why it could not, or an empty text.
std::string MakeExt2Image(const fs::path& image, int kib) {
  for (const char* mkfs : {"/usr/sbin/mke2fs", "/sbin/mke2fs"}) {
    if (access(mkfs, X_OK) != 0) continue;
    ProcessResult r = RunProcess(mkfs,
                                 {"-q", "-F", "-t", "ext2", "-b", "1024",
                                  image.string(), std::to_string(kib)},
                                 image.parent_path());
    return r.status == 0 ? "" : "mke2fs failed: " + r.err;
  }
  return "mke2fs is not installed (Debian package e2fsprogs)";
}

TEST(FaultsTest, FullDiskThatCannotReserveChangesNeitherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  const std::string kKept =
      "': the other file of its entry could not be written";
  const std::string kNoSpace = ": No space left on device";
  // Sizes of the files before (0: none there) and of the new contents,
  // and the space left free on the full disk.
  struct Case {
    const char* name;
    size_t old_crt, old_key, new_crt, new_key;
    std::vector<std::string> messages;
    bool written;  // both files hold the new contents; else both the old
    size_t spare = 0;
  } cases[] = {
      {"the certificate fits, the key does not",
       500,
       100,
       1500,
       3000,
       {"kept file 'a.example.crt" + kKept, "write a.example.key" + kNoSpace},
       false,
       3072},
      {"a renewal with a larger certificate",
       500,
       100,
       3000,
       100,
       {"write a.example.crt" + kNoSpace, "write a.example.key" + kNoSpace},
       false},
      {"a first export",
       0,
       0,
       3000,
       3000,
       {"write a.example.crt" + kNoSpace, "write a.example.key" + kNoSpace},
       false},
      {"shorter contents find no room beside the old ones",
       3000,
       3000,
       500,
       100,
       {"write a.example.crt" + kNoSpace, "write a.example.key" + kNoSpace},
       false},
      {"shorter contents where the disk has room for them",
       3000,
       3000,
       500,
       100,
       {},
       true,
       2048},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    std::string why = MakeExt2Image(dir.path / "ext2.img", 256);
    if (!why.empty()) GTEST_SKIP() << why;
    PrivateMounts mounts(dir.path, dir.path / "ext2.img");
    if (!mounts.failure.empty())
      GTEST_SKIP() << "no ext2 file system of the test's own: "
                   << mounts.failure;
    const fs::path& disk = mounts.rw;
    const std::string new_crt(c.new_crt, 'C'), new_key(c.new_key, 'K');
    const std::string old_crt =
        c.old_crt ? std::string(c.old_crt, 'c') : "<missing>";
    const std::string old_key =
        c.old_key ? std::string(c.old_key, 'k') : "<missing>";
    WriteFile(disk / "acme.json",
              Store({Entry("a.example", Base64Encode(new_crt),
                           Base64Encode(new_key))}));
    if (c.old_crt) WriteFile(disk / "a.example.crt", old_crt);
    if (c.old_key) WriteFile(disk / "a.example.key", old_key);
    WriteFile(disk / "spare", std::string(c.spare, 's'));
    FillUp(disk);
    fs::remove(disk / "spare");

    ProcessResult r = CertliftIn(disk);
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(c.messages, LogMessages(r.out, "ERRO")) << c.name;
    EXPECT_EQ(c.written ? new_crt : old_crt, ReadBytes(disk / "a.example.crt"))
        << c.name;
    EXPECT_EQ(c.written ? new_key : old_key, ReadBytes(disk / "a.example.key"))
        << c.name;
    EXPECT_EQ(std::vector<std::string>{}, NewContentFiles(disk)) << c.name;
  }
}

TEST(FaultsTest, FolderWhereFilesCannotBeCreated) {
  ScopedTempDir dir;
  PrivateMounts mounts(dir.path);
  if (!mounts.failure.empty())
    GTEST_SKIP() << "no file system of the test's own: " << mounts.failure;
  // Permission bits do not stop root; a read-only file system does.
  WriteFile(mounts.rw / "acme.json",
            Store({Entry("a.example", Base64Encode("c"), Base64Encode("k"))}));
  ProcessResult r = CertliftIn(mounts.ro);
  EXPECT_EQ(0, r.status);
  std::vector<std::string> messages = LogMessages(r.out, "ERRO");
  ASSERT_EQ(2u, messages.size()) << r.out;
  EXPECT_EQ("open a.example.crt: Read-only file system", messages[0]);
  EXPECT_EQ("open a.example.key: Read-only file system", messages[1]);
  EXPECT_FALSE(fs::exists(mounts.rw / "a.example.crt"));
}

TEST(FaultsTest, LinksAreFollowedOnlyWhenTheirOwnerIsTrusted) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  const uid_t kOther = 65534;
  // The cases' own folders are made beside this one, where that user can
  // reach them too.
  ScopedTempDir bin;
  std::string why;
  const std::string program = ProgramFor(kOther, bin.path, &why);
  if (program.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    uid_t folder_owner;
    bool run_as_other;
    bool target_exists;
    bool followed;
  } cases[] = {
      {"another user's link", 0, false, true, false},
      {"another user's dangling link", 0, false, false, false},
      {"the folder owner's link", kOther, false, true, true},
      {"the running user's own link", 0, true, true, true},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    WriteFile("acme.json",
              Store({Entry("x", Base64Encode("c"), Base64Encode("k"))}));
    fs::create_directory("out");
    // Anyone may write the folder, as where a link is planted.
    ASSERT_EQ(0, chown("out", c.folder_owner, c.folder_owner));
    ASSERT_EQ(0, chmod("out", 0777));
    if (c.target_exists) {
      WriteFile("target", "old");
      ASSERT_EQ(0, chown("target", kOther, kOther));
    }
    fs::create_symlink("../target", "out/x.key");
    ASSERT_EQ(0, lchown("out/x.key", kOther, kOther));
    ProcessResult r = CertliftIn(
        dir.path / "out",
        [&] {
          if (c.run_as_other && !BecomeUser(kOther)) _exit(126);
        },
        {"-acme", "../acme.json"}, c.run_as_other ? program : g_certlift);
    EXPECT_EQ(0, r.status) << c.name;
    std::vector<std::string> messages = LogMessages(r.out, "ERRO");
    if (c.followed) {
      EXPECT_TRUE(messages.empty()) << c.name << ": " << r.out;
      EXPECT_EQ("k", ReadBytes("target")) << c.name;
    } else {
      // Where the link leads to content, the certificate is not written
      // beside it.
      std::vector<std::string> expected = {
          "refused file 'x.key': it is a symbolic link owned by another user"};
      if (c.target_exists)
        expected.insert(expected.begin(),
                        "kept file 'x.crt': the other file of its entry could "
                        "not be written");
      EXPECT_EQ(expected, messages) << c.name;
      EXPECT_EQ(c.target_exists ? "old" : "<missing>", ReadBytes("target"))
          << c.name;
    }
    EXPECT_EQ(c.followed || !c.target_exists ? "c" : "<missing>",
              ReadBytes("out/x.crt"))
        << c.name;
  }
}

/// Makes a symbolic link at `link` to `target` that belongs to `owner`, as
/// if that user had planted it.
void Plant(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  EXPECT_EQ(0, lchown(link.c_str(), owner, owner)) << link;
}

TEST(FaultsTest, EveryLinkOnTheWayIsChecked) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  const uid_t kOther = 65534;
  const std::string kRefused =
      "refused file 'a.key': it is a symbolic link owned by another user";
  // Each case lays links out in `out`, a folder of root's that anyone may
  // write, from the operator (root) and from another user; the files that
  // other user aims at are root's own, outside that folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    std::string message;  // the one line logged, if any
    const char* written;  // the file that takes the key, if any
  } cases[] = {
      {"another user's link in the target",
       [](const fs::path&) {
         fs::create_symlink("real.key", "out/a.key");
         Plant("../victim", "out/real.key", kOther);
       },
       kRefused, nullptr},
      {"another user's link to an absolute path in the target",
       [](const fs::path& dir) {
         fs::create_symlink("real.key", "out/a.key");
         Plant(dir / "victim", "out/real.key", kOther);
       },
       kRefused, nullptr},
      {"another user's link in an absolute target",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "out/real.key", "out/a.key");
         Plant("../victim", "out/real.key", kOther);
       },
       kRefused, nullptr},
      {"a folder on the way swapped for another user's link",
       [](const fs::path&) {
         fs::create_symlink("sub/real.key", "out/a.key");
         Plant("../elsewhere", "out/sub", kOther);
       },
       kRefused, nullptr},
      {"links in a loop",
       [](const fs::path&) {
         fs::create_symlink("b.key", "out/a.key");
         fs::create_symlink("a.key", "out/b.key");
       },
       "open a.key: Too many levels of symbolic links", nullptr},
      {"a link to a file",
       [](const fs::path&) {
         WriteFile("out/real.key", "old");
         fs::create_symlink("real.key", "out/a.key");
       },
       "", "out/real.key"},
      {"a link to an absolute path",
       [](const fs::path& dir) {
         WriteFile("out/real.key", "old");
         fs::create_symlink(dir / "out/real.key", "out/a.key");
       },
       "", "out/real.key"},
      {"a link through a folder",
       [](const fs::path&) {
         fs::create_directory("out/sub");
         WriteFile("out/sub/real.key", "old");
         fs::create_symlink("sub/real.key", "out/a.key");
       },
       "", "out/sub/real.key"},
      {"a link to a file not there yet",
       [](const fs::path&) {
         fs::create_directory("out/sub");
         fs::create_symlink("sub/new.key", "out/a.key");
       },
       "", "out/sub/new.key"},
      {"the operator's own links, one after another",
       [](const fs::path& dir) {
         fs::create_directory("keys");
         WriteFile("keys/real.key", "old");
         fs::create_symlink(dir / "out/step", "out/a.key");
         fs::create_symlink("../keys/real.key", "out/step");
       },
       "", "keys/real.key"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    WriteFile("acme.json",
              Store({Entry("a", Base64Encode("c"), Base64Encode("k"))}));
    fs::create_directory("out");
    ASSERT_EQ(0, chmod("out", 0777));
    fs::create_directory("elsewhere");
    for (const char* victim : {"victim", "elsewhere/real.key"}) {
      WriteFile(victim, "old");
      ASSERT_EQ(0, chmod(victim, 0600));
    }
    c.make(dir.path);
    ProcessResult r =
        CertliftIn(dir.path / "out", nullptr, {"-acme", "../acme.json"});
    EXPECT_EQ(0, r.status) << c.name;
    // Every refused link here leads to a file with content, so the
    // certificate is not written beside it.
    const bool kept = c.message == kRefused;
    std::vector<std::string> expected;
    if (kept)
      expected.push_back(
          "kept file 'a.crt': the other file of its entry could not be "
          "written");
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(expected, LogMessages(r.out, "ERRO")) << c.name;
    if (c.written) {
      EXPECT_EQ("k", ReadBytes(c.written)) << c.name;
    }
    EXPECT_EQ("old", ReadBytes("victim")) << c.name;
    EXPECT_EQ("old", ReadBytes("elsewhere/real.key")) << c.name;
    EXPECT_EQ(kept ? "<missing>" : "c", ReadBytes("out/a.crt")) << c.name;
  }
}

TEST(FaultsTest, TheFolderThatHoldsTheFileDecidesWhoseFileMayBeWritten) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing files to another user needs root";
  const uid_t kOther = 65534;
  // The operator's link out/a.key leads to `there`/a.key. Whether a file
  // another user owns may take the key is for the folder that holds it to
  // say, not for the output folder.
  struct Case {
    const char* name;
    mode_t out_mode, there_mode;
    std::function<void()> make;  // lays out there/a.key
    std::string message;         // the one line logged, if any
    const char* key;             // what there/a.key holds afterwards
    uid_t owner;                 // and whose it is
    mode_t mode;
  } cases[] = {
      {"a file another user planted in a shared folder", 0755, 01777,
       [] {
         WriteFile("there/a.key", "");
         chmod("there/a.key", 0666);
         EXPECT_EQ(0, chown("there/a.key", kOther, kOther));
       },
       "refused file 'a.key': it is a file owned by another user", "", kOther,
       0666},
      {"no file there yet: the run makes it", 0755, 01777, [] {}, "", "k", 0,
       0600},
      {"the operator's own file in a shared folder: a key there is new, 0600",
       0755, 01777,
       [] {
         WriteFile("there/a.key", "old");
         chmod("there/a.key", 0640);
       },
       "", "k", 0, 0600},
      {"a file handed to a service in a folder only the operator writes", 01777,
       0755,
       [] {
         WriteFile("there/a.key", "old");
         chmod("there/a.key", 0640);
         EXPECT_EQ(0, chown("there/a.key", kOther, kOther));
       },
       "", "k", kOther, 0640},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    mode_t old_mask = umask(0);
    WriteFile("acme.json",
              Store({Entry("a", Base64Encode("c"), Base64Encode("k"))}));
    fs::create_directory("out");
    fs::create_directory("there");
    ASSERT_EQ(0, chmod("out", c.out_mode));
    ASSERT_EQ(0, chmod("there", c.there_mode));
    c.make();
    umask(old_mask);
    fs::create_symlink(dir.path / "there/a.key", "out/a.key");
    ProcessResult r =
        CertliftIn(dir.path / "out", nullptr, {"-acme", "../acme.json"});
    EXPECT_EQ(0, r.status) << c.name;
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(expected, LogMessages(r.out, "ERRO")) << c.name;
    EXPECT_EQ(c.key, ReadBytes("there/a.key")) << c.name;
    struct stat st {};
    ASSERT_EQ(0, stat("there/a.key", &st)) << c.name;
    EXPECT_EQ(c.owner, st.st_uid) << c.name;
    EXPECT_EQ(c.mode, st.st_mode & 07777) << c.name;
    // The key there held nothing before, or was written: the certificate,
    // new, is written too.
    EXPECT_EQ("c", ReadBytes("out/a.crt")) << c.name;
  }
}

TEST(FaultsTest, BrokenStandardStreamsCostOnlyTheLog) {
  // Half the keys fail, so there are lines to log while files are open:
  // more lines than a pipe holds.
  const int kEntries = 3000;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i)
    entries.push_back(Entry("e" + std::to_string(i),
                            Base64Encode("cert " + std::to_string(i)),
                            i % 2 ? "QQ" : Base64Encode("key")));
  const std::string store = Store(entries);

  struct Case {
    const char* name;
    bool pipe;
    bool keep_reader;  // a reader that holds the pipe but never reads
    std::function<void(int pipe_in)> prepare;
  } cases[] = {
      {"standard output closed", false, false, [](int) { close(1); }},
      {"standard streams closed", false, false,
       [](int) {
         close(0);
         close(1);
         close(2);
       }},
      {"reader gone", true, false, [](int in) { dup2(in, 1); }},
      {"reader that never reads", true, true, [](int in) { dup2(in, 1); }},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    WriteFile("acme.json", store);
    int p[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    }
    if (c.pipe && !c.keep_reader) {
      close(p[0]);
      p[0] = -1;
    }
    ProcessResult r = CertliftIn(fs::current_path(), [&] { c.prepare(p[1]); });
    EXPECT_EQ(0, r.status) << c.name;
    for (int i = 0; i < kEntries; ++i) {
      std::string name = "e" + std::to_string(i);
      ASSERT_EQ("cert " + std::to_string(i), ReadBytes(name + ".crt"))
          << c.name;
      ASSERT_EQ(i % 2 ? "<missing>" : "key", ReadBytes(name + ".key"))
          << c.name;
    }
    if (c.keep_reader) {
      // What the pipe took is whole lines.
      fcntl(p[0], F_SETFL, O_NONBLOCK);
      std::string taken;
      char buf[4096];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        taken.append(buf, static_cast<size_t>(n));
      EXPECT_FALSE(taken.empty());
      for (const std::string& m : LogMessages(taken, "ERRO"))
        ASSERT_EQ("illegal base64 data at input byte 0", m);
    }
    for (int fd : p)
      if (fd >= 0) close(fd);
  }
}

// Whoever watches the folder for files closed after writing (systemd's
// PathChanged=, inotify's IN_CLOSE_WRITE) hears of the files that changed
// and of no other: a file left alone is not even opened for writing.
TEST(FaultsTest, WatchersHearOnlyOfTheFilesThatChanged) {
  ScopedTempDir dir;
  auto store = [](const std::string& key1) {
    return Store(
        {Entry("a.example", Base64Encode("cert a"), Base64Encode("key a")),
         Entry("b.example", Base64Encode("cert b"), Base64Encode(key1))});
  };
  WriteFile("acme.json", store("key b"));
  ASSERT_EQ(0, Certlift().status);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, ".", IN_CLOSE_WRITE), 0);
  auto closed_after_writing = [watch] {
    std::set<std::string> names;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) names.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  };

  ProcessResult same = Certlift();
  EXPECT_EQ(0, same.status) << same.out;
  EXPECT_EQ(std::set<std::string>{}, closed_after_writing());

  WriteFile("acme.json", store("new key b"));
  closed_after_writing();  // the store's own write
  ProcessResult renewed = Certlift();
  EXPECT_EQ(0, renewed.status) << renewed.out;
  EXPECT_EQ(std::set<std::string>{"b.example.key"}, closed_after_writing());
  EXPECT_EQ("new key b", ReadBytes("b.example.key"));
  close(watch);
}

}  // namespace
}  // namespace certlift
