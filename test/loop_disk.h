// An ext4 file system of a test's own, on an image attached to a loop
// device, the image on a tmpfs of the test's own (root only).
#ifndef CERTLIFT_TEST_LOOP_DISK_H_
#define CERTLIFT_TEST_LOOP_DISK_H_

#include <filesystem>
#include <string>
#include <vector>

namespace certlift {

/// "WHAT: reason" for the errno of a failed call.
std::string Failed(const std::string& what);

/// An ext4 file system at `mounted`. Everything is unmounted with this
/// object; the mounts are private to the test's folder, and to the test
/// process where it can have a mount namespace of its own.
class LoopDisk {
 public:
  /// How the file system lies on its tmpfs.
  struct Kind {
    const char* tmpfs_size;  ///< as mount's size= takes it
    long image_bytes;
    bool journal;
  };
  /// An image of 64 MB that stands sparse on a tmpfs of 8 MB: once that
  /// tmpfs is full, every block the file system writes where it never wrote
  /// before fails on its way to the disk, and only then: writes into the
  /// page cache go through, as on a disk that fails under a file system.
  /// Without a journal, so that the file system stays writable after such a
  /// failure.
  static constexpr Kind kFailing = {"8m", 64L << 20, false};
  /// An image of 192 MB with a journal, as ext4 is made by default, whose
  /// tmpfs has room for all of it.
  static constexpr Kind kPlain = {"256m", 192L << 20, true};
  /// An image of 3 GB with a journal, on a tmpfs with room for 2.5 GB of
  /// it: room for another program's gigabyte of unwritten data.
  static constexpr Kind kRoomy = {"2560m", 3072L << 20, true};

  LoopDisk(const std::filesystem::path& base, const Kind& kind);
  ~LoopDisk();

  /// Fills the tmpfs under the image to the last byte.
  void Fill();
  /// Gives the tmpfs its room back.
  void Free();
  /// Unmounts the file system and mounts it again: whatever was cached of
  /// it is gone, and what it holds is what reached the disk (after its
  /// journal is replayed).
  std::string Remount();

  /// Why the file system could not be had; empty when it is mounted.
  std::string failure;
  std::filesystem::path mounted;

 private:
  std::string SetUp();
  std::string Mount();

  std::filesystem::path base_;
  Kind kind_;
  std::filesystem::path image_;
  std::filesystem::path filler_;
  std::vector<std::filesystem::path> mounted_;  ///< in mounting order
};

}  // namespace certlift

#endif  // CERTLIFT_TEST_LOOP_DISK_H_
