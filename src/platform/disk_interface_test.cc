#include "platform/disk_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// Commits `out` as the one file of an entry and syncs, which puts it in
/// place.
bool CommitAndSync(DiskInterface* disk, OutputFile* out, std::string* err) {
  bool committed = disk->Commit(out, err);
  disk->EndEntry();
  return committed && disk->Sync(err);
}

/// Opens `name` for `data` and, when that succeeds, writes it.
bool WriteWhole(DiskInterface* disk, const std::string& name,
                std::string_view data, FileAccess access,
                const FileIdentity& store, std::string* err) {
  OutputFile out;
  return disk->OpenOutput(name, data, access, store, &out, err) &&
         CommitAndSync(disk, &out, err);
}

/// The names in the working directory, sorted.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// The whole content of the store `path` as OpenStore and ReadAt give it,
/// read from the start in pieces of `piece` bytes; false with `err` set
/// when it fails.
bool ReadStoreBytes(DiskInterface* disk, const std::string& path,
                    std::string* content, std::string* err,
                    size_t piece = 1 << 16) {
  std::unique_ptr<StoreFile> store = disk->OpenStore(path, err);
  if (!store) return false;
  content->clear();
  std::string buf(piece, '\0');
  for (;;) {
    size_t got = 0;
    if (!store->ReadAt(content->size(), buf.data(), buf.size(), &got, err))
      return false;
    if (got == 0) return true;
    content->append(buf.data(), got);
  }
}

TEST(RealDiskInterfaceTest, ReadsWholeStores) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  for (const std::string& content : {std::string(), std::string("{}"), big}) {
    std::ofstream("store.json", std::ios::binary) << content;
    std::string read;
    std::string err;
    ASSERT_TRUE(ReadStoreBytes(&disk, "store.json", &read, &err)) << err;
    EXPECT_TRUE(content == read) << content.size();
  }
}

TEST(RealDiskInterfaceTest, StoreIsReadAtOffsetsAsItIsNow) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::string content(3 << 20, 'x');
  for (size_t i = 0; i < content.size(); i += 4093) content[i] = 'a' + i % 26;
  std::ofstream("store.json", std::ios::binary) << content;
  std::string err;
  std::unique_ptr<StoreFile> store = disk.OpenStore("store.json", &err);
  ASSERT_TRUE(store) << err;
  struct Case {
    uint64_t offset;
    size_t size;
    size_t got;
  } cases[] = {
      {0, 10, 10},
      {4093, 5000, 5000},
      {content.size() - 7, 100, 7},
      {content.size(), 100, 0},
      {content.size() + 5, 100, 0},
      {1, content.size(), content.size() - 1},
  };
  for (const Case& c : cases) {
    std::string buf(c.size, '?');
    size_t got = 99;
    ASSERT_TRUE(store->ReadAt(c.offset, buf.data(), c.size, &got, &err));
    ASSERT_EQ(c.got, got) << c.offset;
    size_t at = std::min<size_t>(c.offset, content.size());
    EXPECT_TRUE(buf.substr(0, got) == content.substr(at, got)) << c.offset;
  }
  // Its owner rewrites it in place: reads from then on see the new bytes.
  {
    std::fstream file("store.json",
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.write("CHANGED", 7);
  }
  char buf[7];
  size_t got = 0;
  ASSERT_TRUE(store->ReadAt(100, buf, 7, &got, &err));
  EXPECT_EQ("CHANGED", std::string(buf, got));

  // A store that cannot be opened is named, with the reason.
  fs::create_directory("dir.json");
  struct Failing {
    const char* path;
    const char* named;  // what the message says, before the reason
  } failing[] = {{"missing.json", "open missing.json: "},
                 {"", "open : "},
                 {"dir.json", " dir.json: "}};
  for (const Failing& c : failing) {
    EXPECT_FALSE(disk.OpenStore(c.path, &err)) << c.path;
    EXPECT_NE(std::string::npos, err.find(c.named)) << err;
  }
}

/// A pipe that a path leads to, whose writing end this test holds.
struct NamedPipe {
#ifdef _WIN32
  NamedPipe()
      : path("\\\\.\\pipe\\certlift-test-" +
             std::to_string(GetCurrentProcessId())) {
    end =
        CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 0, 0, nullptr);
  }
  bool Ok() const { return end != INVALID_HANDLE_VALUE; }
  /// Writes `data`, once the reader has opened the pipe, and closes it.
  void WriteAndClose(const std::string& data) {
    ConnectNamedPipe(end, nullptr);
    DWORD n = 0;
    for (size_t at = 0; at < data.size(); at += n)
      if (!WriteFile(
              end, data.data() + at,
              static_cast<DWORD>(std::min<size_t>(data.size() - at, 1000)), &n,
              nullptr))
        break;
    FlushFileBuffers(end);
    CloseHandle(end);
  }
  HANDLE end;
#else
  NamedPipe() : path("store.fifo") {
    // Held open for writing from the start, so that the reader sees no end
    // before the writer is done.
    end = mkfifo(path.c_str(), 0600) == 0 ? open(path.c_str(), O_RDWR) : -1;
  }
  bool Ok() const { return end >= 0; }
  void WriteAndClose(const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      ssize_t n = write(end, data.data() + at,
                        std::min<size_t>(data.size() - at, 1000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(end);
  }
  int end;
#endif
  std::string path;
};

TEST(RealDiskInterfaceTest, APipeIsReadOnceAsItsBytesArrive) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  NamedPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  std::string content(300000, 'p');
  for (size_t i = 0; i < content.size(); i += 997) content[i] = 'a' + i % 26;
  std::string err;
  std::unique_ptr<StoreFile> store = disk.OpenStore(pipe.path, &err);
  ASSERT_TRUE(store) << err;
  EXPECT_TRUE(store->sequential);
  std::thread writer(&NamedPipe::WriteAndClose, &pipe, content);
  std::string read;
  std::string buf(1 << 16, '\0');
  for (;;) {
    size_t got = 0;
    ASSERT_TRUE(store->ReadAt(read.size(), buf.data(), buf.size(), &got, &err))
        << err;
    if (got == 0) break;
    read.append(buf.data(), got);
  }
  writer.join();
  EXPECT_TRUE(content == read) << read.size();
  // Bytes already read cannot be read again.
  size_t got = 0;
  EXPECT_FALSE(store->ReadAt(0, buf.data(), 1, &got, &err));
  EXPECT_EQ(0u, err.find("read " + pipe.path + ": ")) << err;
}

TEST(RealDiskInterfaceTest, ReplacesContentWhole) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::string err;
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", std::string(10000, 'o'),
                         FileAccess::Public, {}, &err));
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", "new", FileAccess::Public, {}, &err));
  EXPECT_EQ("new", ReadBytes("a.crt"));
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", "old", FileAccess::Public, {}, &err));
  std::string longer(20000, 'n');
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", longer, FileAccess::Public, {}, &err));
  EXPECT_EQ(longer, ReadBytes("a.crt"));
}

TEST(RealDiskInterfaceTest, EmptyContentNeverReplacesAFileThatHasSome) {
  struct Case {
    const char* before;  // null: no file yet
    bool written;
  } cases[] = {{nullptr, true}, {"", true}, {"old key", false}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    if (c.before) std::ofstream("a.key", std::ios::binary) << c.before;
    RealDiskInterface disk;
    std::string err;
    EXPECT_EQ(c.written,
              WriteWhole(&disk, "a.key", "", FileAccess::Private, {}, &err));
    EXPECT_EQ(c.before ? c.before : "", ReadBytes("a.key"));
    if (!c.written) {
      EXPECT_EQ("kept file 'a.key': the store holds no content for it", err);
    }
  }
}

TEST(RealDiskInterfaceTest, FileWhoseContentWouldNotChangeIsLeftAlone) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::string err;
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", "same", FileAccess::Public, {}, &err));
  const auto old = fs::last_write_time("a.crt") - std::chrono::hours(1);
  struct Case {
    std::string data;
    bool unchanged;
  } cases[] = {{"same", true}, {"SAME", false}, {"longer", false}};
  for (const Case& c : cases) {
    fs::last_write_time("a.crt", old);
    OutputFile out;
    ASSERT_TRUE(
        disk.OpenOutput("a.crt", c.data, FileAccess::Public, {}, &out, &err))
        << err;
    EXPECT_EQ(c.unchanged, out.unchanged) << c.data;
    EXPECT_TRUE(out.had_content);
    ASSERT_TRUE(CommitAndSync(&disk, &out, &err)) << err;
    EXPECT_EQ(c.data, ReadBytes("a.crt"));
    EXPECT_EQ(c.unchanged, fs::last_write_time("a.crt") == old) << c.data;
  }
}

TEST(RealDiskInterfaceTest, AbandonRemovesOnlyAFileItCreated) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::ofstream("old.key", std::ios::binary) << "old";
  std::string err;
  for (const char* name : {"new.key", "old.key"}) {
    OutputFile out;
    ASSERT_TRUE(disk.OpenOutput(name, "new content", FileAccess::Private, {},
                                &out, &err))
        << err;
    disk.Abandon(&out);
  }
  EXPECT_FALSE(fs::exists("new.key"));
  EXPECT_EQ("old", ReadBytes("old.key"));
}

TEST(RealDiskInterfaceTest, CleanUpRemovesTheFileItMadeNotOneInItsPlace) {
  // Another program moves the new content's file away and puts its own at
  // that name before the export gives up: its file stays.
  ScopedTempDir dir;
#ifndef _WIN32
  // A new name's content has no name at all here; a replacement's has one.
  std::ofstream("a.key", std::ios::binary) << "old";
#endif
  RealDiskInterface disk;
  std::string err;
  OutputFile out;
  ASSERT_TRUE(
      disk.OpenOutput("a.key", "new", FileAccess::Private, {}, &out, &err))
      << err;
  EXPECT_NE("new", ReadBytes("a.key"));
  std::vector<std::string> made = Names();
  std::erase(made, "a.key");
  ASSERT_EQ(1u, made.size());
  fs::rename(made[0], "moved.key");
  std::ofstream(made[0], std::ios::binary) << "theirs";
  disk.Abandon(&out);
  EXPECT_EQ("theirs", ReadBytes(made[0]));
  EXPECT_NE("new", ReadBytes("a.key"));
}

TEST(RealDiskInterfaceTest, AFileLeftAloneNeedNotBeWritable) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::ofstream("a.crt", std::ios::binary) << "same";
  fs::permissions("a.crt", fs::perms::owner_read | fs::perms::group_read |
                               fs::perms::others_read);
  std::string err;
  OutputFile out;
  ASSERT_TRUE(
      disk.OpenOutput("a.crt", "same", FileAccess::Public, {}, &out, &err))
      << err;
  EXPECT_TRUE(out.unchanged);
  EXPECT_TRUE(disk.Commit(&out, &err)) << err;
  fs::permissions("a.crt", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ("same", ReadBytes("a.crt"));
}

TEST(RealDiskInterfaceTest, TellsWhetherANameHoldsContent) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::ofstream("full.key", std::ios::binary) << "k";
  std::ofstream("empty.key", std::ios::binary);
  fs::create_directory("folder.key");
  struct Case {
    const char* name;
    bool content;
  } cases[] = {
      {"full.key", true},    {"empty.key", false},       {"missing.key", false},
      {"folder.key", false}, {"missing/sub.key", false},
#ifndef _WIN32
      {"link.key", true},    {"dangling.key", false},    {"loop.key", false},
      {"fifo.key", false},
#endif
  };
#ifndef _WIN32
  fs::create_symlink("full.key", "link.key");
  fs::create_symlink("gone.key", "dangling.key");
  fs::create_symlink("loop.key", "loop.key");
  ASSERT_EQ(0, mkfifo("fifo.key", 0600));
#endif
  for (const Case& c : cases)
    EXPECT_EQ(c.content, disk.HoldsContent(c.name)) << c.name;
}

#ifdef _WIN32
TEST(RealDiskInterfaceTest, AFileAnotherProgramHoldsIsComparedAndLeftAlone) {
  // A service that holds its certificate open and lets others only read
  // it: a re-run that changes nothing must not fail on it.
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::ofstream("a.crt", std::ios::binary) << "same";
  HANDLE held = CreateFileW(L"a.crt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::string err;
  OutputFile out;
  ASSERT_TRUE(
      disk.OpenOutput("a.crt", "same", FileAccess::Public, {}, &out, &err))
      << err;
  EXPECT_TRUE(out.unchanged);
  EXPECT_TRUE(disk.Commit(&out, &err)) << err;
  CloseHandle(held);
}
#endif

TEST(RealDiskInterfaceTest, NonAsciiNamesAreTheNamesOtherProgramsSee) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  const std::string name = "bücher-книги";
  std::string err;
  ASSERT_TRUE(
      WriteWhole(&disk, name + ".crt", "c", FileAccess::Public, {}, &err))
      << err;
  EXPECT_EQ("c", ReadBytes(Utf8Path(name + ".crt")));
  std::ofstream(Utf8Path(name + ".json"), std::ios::binary) << "{}";
  std::string content;
  ASSERT_TRUE(ReadStoreBytes(&disk, name + ".json", &content, &err)) << err;
  EXPECT_EQ("{}", content);
}

TEST(RealDiskInterfaceTest, FailuresNameTheOperationAndFile) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  fs::create_directory("busy.crt");
  std::string err;
  EXPECT_FALSE(
      WriteWhole(&disk, "busy.crt", "x", FileAccess::Public, {}, &err));
  EXPECT_EQ(0u, err.find("open busy.crt: ")) << err;
  EXPECT_FALSE(
      WriteWhole(&disk, "no/such/dir.crt", "x", FileAccess::Public, {}, &err));
  EXPECT_EQ(0u, err.find("open no/such/dir.crt: ")) << err;
  // A name longer than the file system takes fails as its open, on every
  // system, and leaves nothing behind.
  const std::string long_name = std::string(252, 'a') + ".crt";
  EXPECT_FALSE(WriteWhole(&disk, long_name, "x", FileAccess::Public, {}, &err));
  EXPECT_EQ(0u, err.find("open " + long_name + ": ")) << err;
  EXPECT_EQ(std::vector<std::string>{"busy.crt"}, Names());
}

#ifndef _WIN32
mode_t ModeOf(const char* name) {
  struct stat st {};
  stat(name, &st);
  return st.st_mode & 07777;
}

TEST(RealDiskInterfaceTest, NewFilesGetModesExistingKeepTheirs) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  mode_t old_mask = umask(022);
  std::string err;
  ASSERT_TRUE(WriteWhole(&disk, "a.crt", "c", FileAccess::Public, {}, &err));
  ASSERT_TRUE(WriteWhole(&disk, "a.key", "k", FileAccess::Private, {}, &err));
  EXPECT_EQ(0644u, ModeOf("a.crt"));
  EXPECT_EQ(0600u, ModeOf("a.key"));
  chmod("a.key", 0640);
  ASSERT_TRUE(WriteWhole(&disk, "a.key", "k2", FileAccess::Private, {}, &err));
  EXPECT_EQ(0640u, ModeOf("a.key"));
  umask(077);
  ASSERT_TRUE(WriteWhole(&disk, "b.crt", "c", FileAccess::Public, {}, &err));
  EXPECT_EQ(0600u, ModeOf("b.crt"));
  umask(old_mask);
}

TEST(RealDiskInterfaceTest, ChangedFilesAreReplacedKeepingWhatWasSetOnThem) {
  // A changed file is a new file with the old one's mode, owner and group;
  // one with other hard links is written in place, so that they keep
  // showing its content.
  ScopedTempDir dir;
  std::ofstream("a.key", std::ios::binary) << "old";
  std::ofstream("b.key", std::ios::binary) << "old";
  fs::create_hard_link("b.key", "c.key");
  ASSERT_EQ(0, chmod("a.key", 0640));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown("a.key", 65534, 65534));
  }
  struct stat a_before {
  }, b_before{};
  stat("a.key", &a_before);
  stat("b.key", &b_before);
  RealDiskInterface disk;
  std::string err;
  ASSERT_TRUE(WriteWhole(&disk, "a.key", "new", FileAccess::Private, {}, &err))
      << err;
  ASSERT_TRUE(WriteWhole(&disk, "b.key", "new", FileAccess::Private, {}, &err))
      << err;
  struct stat a_after {
  }, b_after{};
  stat("a.key", &a_after);
  stat("b.key", &b_after);
  EXPECT_EQ("new", ReadBytes("a.key"));
  EXPECT_NE(a_before.st_ino, a_after.st_ino);
  EXPECT_EQ(0640u, a_after.st_mode & 07777);
  EXPECT_EQ(a_before.st_uid, a_after.st_uid);
  EXPECT_EQ(a_before.st_gid, a_after.st_gid);
  EXPECT_EQ(b_before.st_ino, b_after.st_ino);
  EXPECT_EQ("new", ReadBytes("c.key"));
  EXPECT_EQ((std::vector<std::string>{"a.key", "b.key", "c.key"}), Names());
}

TEST(RealDiskInterfaceTest, NewContentsTakeTheirNamesTogetherAtTheSync) {
  // Until the sync, an entry's files show their old content (or none), and
  // its new contents wait in hidden files of their own; after it, both
  // names show the new ones and nothing else is left.
  ScopedTempDir dir;
  std::ofstream("a.crt", std::ios::binary) << "old";
  RealDiskInterface disk;
  std::string err;
  OutputFile files[2];
  ASSERT_TRUE(disk.OpenOutput("a.crt", "new crt", FileAccess::Public, {},
                              &files[0], &err))
      << err;
  ASSERT_TRUE(disk.OpenOutput("a.key", "new key", FileAccess::Private, {},
                              &files[1], &err))
      << err;
  for (OutputFile& file : files) ASSERT_TRUE(disk.Commit(&file, &err)) << err;
  disk.EndEntry();
  EXPECT_EQ("old", ReadBytes("a.crt"));
  EXPECT_FALSE(fs::exists("a.key"));
  // The replacement waits under a hidden name; the new name's content
  // too, or under none where the system makes files without a name.
  std::vector<std::string> names = Names();
  ASSERT_GE(names.size(), 2u);
  ASSERT_LE(names.size(), 3u);
  EXPECT_EQ("a.crt", names.back());
  names.pop_back();
  for (const std::string& name : names) {
    EXPECT_EQ('.', name[0]) << name;
    EXPECT_EQ(".tmp", name.substr(name.size() - 4)) << name;
  }
  ASSERT_TRUE(disk.Sync(&err)) << err;
  EXPECT_EQ("new crt", ReadBytes("a.crt"));
  EXPECT_EQ("new key", ReadBytes("a.key"));
  EXPECT_EQ((std::vector<std::string>{"a.crt", "a.key"}), Names());
}

TEST(RealDiskInterfaceTest, WritesThroughALinkToAFileNotYetThere) {
  // The name exists (as a link), so the file is not new to this call, yet
  // opening it creates the link's target.
  ScopedTempDir dir;
  fs::create_symlink("target.key", "a.key");
  RealDiskInterface disk;
  std::string err;
  ASSERT_TRUE(WriteWhole(&disk, "a.key", "k", FileAccess::Private, {}, &err))
      << err;
  EXPECT_TRUE(fs::is_symlink("a.key"));
  EXPECT_EQ("k", ReadBytes("target.key"));
  EXPECT_EQ(0600u, ModeOf("target.key") & 0700);
}

TEST(RealDiskInterfaceTest, OnlyRegularFilesAreWritten) {
  // A FIFO that nobody reads (which must not hold the run), one that a
  // reader holds open (which must not get the key), and a device reached
  // through the operator's own link.
  ScopedTempDir dir;
  ASSERT_EQ(0, mkfifo("lonely.key", 0600));
  ASSERT_EQ(0, mkfifo("read.key", 0666));
  int reader = open("read.key", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/null", "null.key");
  RealDiskInterface disk;
  for (const char* name : {"lonely.key", "read.key", "null.key"}) {
    std::string err;
    EXPECT_FALSE(
        WriteWhole(&disk, name, "secret", FileAccess::Private, {}, &err));
    EXPECT_EQ(
        std::string("refused file '") + name + "': it is not a regular file",
        err);
  }
  char buf[16];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "bytes reached the reader";
  close(reader);
}

#endif

}  // namespace
}  // namespace certlift
