/*
 * Builds a throwaway ext4 file system for a test, in layers: the test's folder bound onto itself,
 * a tmpfs inside it, an image file on that tmpfs, and a loop device that carries the image.
 * Construction runs through SetUp into Mount, and its outcome lands in `failure`, which a caller
 * has to find empty before using the rest. Each successful mount is recorded in `mounted_`, and
 * teardown relies on that order.
 */
#include "loop_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "subprocess.h"

namespace certlift {

namespace fs = std::filesystem;

std::string Failed(const std::string& what) {
  return what + ": " + strerror(errno);
}

LoopDisk::LoopDisk(const fs::path& base, const Kind& kind)
    : base_(base), kind_(kind) {
  if (geteuid() != 0) {
    failure = "needs root, to mount file systems";
    return;
  }
  // Own mounts vanish with the process, even if the test dies.
  if (unshare(CLONE_NEWNS) == 0)
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  failure = SetUp();
}

LoopDisk::~LoopDisk() {
  // Newest first, since the image lies on the tmpfs and the tmpfs inside the bound folder. A mount
  // that is still busy is detached lazily instead.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
    if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
}

void LoopDisk::Fill() {
  int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string block(1 << 16, 'f');
  // The size halves only when a write fails, so 65536 drops to 32768 and so on down to 1, and the
  // loop ends once not even one byte fits.
  for (size_t size = block.size(); size > 0;)
    if (write(fd, block.data(), size) <= 0) size /= 2;
  close(fd);
}

void LoopDisk::Free() {
  ASSERT_EQ(0, unlink(filler_.c_str())) << strerror(errno);
}

std::string LoopDisk::Remount() {
  if (umount(mounted.c_str()) != 0) return Failed("unmount");
  // The ext4 mount is the last entry, as Mount adds it last. Dropping it here keeps the list true
  // if mounting again fails.
  mounted_.pop_back();
  return Mount();
}

std::string LoopDisk::SetUp() {
  fs::path under = base_ / "under";
  mounted = base_ / "fs";
  fs::create_directories(under);
  fs::create_directories(mounted);
  // Bound onto itself and private, so that no mount below shows
  // anywhere else.
  if (mount(base_.c_str(), base_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return Failed("bind the test's folder");
  // Recorded before the next step, so that the destructor undoes the bind even if that step fails.
  mounted_.push_back(base_);
  if (mount(nullptr, base_.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
    return Failed("private mount");
  const std::string size = std::string("size=") + kind_.tmpfs_size;
  if (mount("certlift-test", under.c_str(), "tmpfs", 0, size.c_str()) != 0)
    return Failed("mount tmpfs");
  mounted_.push_back(under);
  image_ = under / "disk.img";
  filler_ = under / "filler";
  int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // ftruncate sets the length without allocating blocks, which lets a 64 MB image stand on an 8 MB
  // tmpfs.
  if (fd < 0 || ftruncate(fd, kind_.image_bytes) != 0) return Failed("image");
  close(fd);
  std::vector<std::string> args = {"-q", "-F", "-b", "4096"};
  if (!kind_.journal) args.insert(args.end(), {"-O", "^has_journal"});
  args.push_back(image_.string());
  ProcessResult made = RunProcess("mkfs.ext4", args, base_);
  if (made.status != 0) return "mkfs.ext4: " + made.out + made.err;
  return Mount();
}

/// Attaches the image to a free loop device, which lets it go again when
/// the file system is unmounted, and mounts it.
std::string LoopDisk::Mount() {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return Failed("/dev/loop-control");
  int image = open(image_.c_str(), O_RDWR | O_CLOEXEC);
  std::string err;
  for (int tries = 0; image >= 0 && tries < 20; ++tries) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      err = Failed("free loop device");
      break;
    }
    std::string device = "/dev/loop" + std::to_string(number);
    int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      err = Failed(device);
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(image);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      err = Failed("attach " + device);
      close(loop);
      if (errno == EBUSY) continue;  // taken by another meanwhile
      break;
    }
    err = mount(device.c_str(), mounted.c_str(), "ext4", 0, nullptr) == 0
              ? ""
              : Failed("mount ext4");
    // Held open until after the mount: with autoclear, closing the last user of the device would
    // detach the image.
    close(loop);
    if (err.empty()) mounted_.push_back(mounted);
    break;
  }
  if (image < 0) err = Failed("open image");
  if (image >= 0) close(image);
  close(control);
  return err;
}

}  // namespace certlift
