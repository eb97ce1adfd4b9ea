/*
 * Stands in for the disk and the log, so that tests can inspect what a run read, wrote and said.
 * An output passes through OpenOutput, which decides whether it is new, unchanged or refused, and
 * then through Commit, which stores the bytes, or Abandon, which takes back a name that was only
 * reserved. These steps share the maps in VirtualDisk under one mutex. The rest encodes test data
 * and gives a test its own working directory on the real disk.
 */
#include "test_support.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace certlift {

namespace {

// Keeps a plain pointer to the disk, which must outlive it.
struct VirtualStoreFile : StoreFile {
  VirtualStoreFile(VirtualDisk* disk, std::string path)
      : disk_(disk), path_(std::move(path)) {}

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string* err) override {
    std::lock_guard<std::mutex> hold(disk_->mutex);
    // Counted before the failure check, so failing reads count too. With a limit of 2, reads 0 and
    // 1 pass and read 2 is the first to fail.
    int read = disk_->reads_at++;
    auto failure = disk_->read_failures.find(path_);
    if (failure != disk_->read_failures.end() &&
        read >= failure->second.first) {
      *err = failure->second.second;
      return false;
    }
    const std::string& data = disk_->files[path_];
    *got = 0;
    // A read at or past the end succeeds with no bytes, and the test keeps the subtraction from
    // wrapping. For 10 bytes, offset 8 and size 4, 2 bytes are copied.
    if (offset < data.size()) {
      *got = std::min<size_t>(size, data.size() - offset);
      memcpy(buf, data.data() + offset, *got);
    }
    return true;
  }

 private:
  VirtualDisk* disk_;
  std::string path_;
};

}  // namespace

std::unique_ptr<StoreFile> VirtualDisk::OpenStore(const std::string& path,
                                                  std::string* err) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!files.count(path)) {
    *err = "open " + path + ": No such file or directory";
    return nullptr;
  }
  return std::make_unique<VirtualStoreFile>(this, path);
}

bool VirtualDisk::OpenOutput(const std::string& name, std::string_view data,
                             FileAccess file_access, const FileIdentity&,
                             OutputFile* out, std::string* err) {
  std::lock_guard<std::mutex> hold(mutex);
  ++opens;
  auto failure = failures.find(name);
  if (failure != failures.end()) {
    *err = failure->second;
    return false;
  }
  *out = OutputFile();
  out->name = name;
  out->data = data;
  out->watched = unwatched.count(name) == 0;
  auto old = files.find(name);
  // A new name exists at once as an empty file, and created_ remembers that Abandon may remove it.
  if (old == files.end()) {
    access[name] = file_access;
    files[name];
    created_.insert(name);
    return true;
  }
  // Empty data may not replace content, but empty over empty passes and counts as unchanged.
  if (data.empty() && !old->second.empty()) {
    *err = EmptyContentKept(name);
    return false;
  }
  out->had_content = !old->second.empty();
  out->unchanged = old->second == data;
  return true;
}

bool VirtualDisk::Commit(OutputFile* out, std::string*) {
  if (out->unchanged) return true;
  std::unique_lock<std::mutex> hold(mutex);
  // From here on an Abandon leaves the file in place.
  created_.erase(out->name);
  files[out->name] = std::string(out->data);
  writes.push_back(out->name);
  if (after_write) {
    // Copied under the lock and called after unlocking, because the mutex is not recursive and the
    // callback may use the disk again.
    auto call = after_write;
    hold.unlock();
    call(out->name);
  }
  return true;
}

void VirtualDisk::Abandon(OutputFile* out) {
  std::lock_guard<std::mutex> hold(mutex);
  if (created_.erase(out->name)) {
    files.erase(out->name);
    access.erase(out->name);
  }
}

bool VirtualDisk::HoldsContent(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex);
  // Indexing with [] would add the name, and OpenOutput would then take it for an existing file.
  auto file = files.find(name);
  return file != files.end() && !file->second.empty();
}

bool VirtualDisk::Sync(std::string*) {
  std::lock_guard<std::mutex> hold(mutex);
  syncs.push_back(writes.size());
  return true;
}

CapturedLog::CapturedLog() {
  log.write = [this](std::string_view line) { lines.emplace_back(line); };
  log.clock = [] { return std::string("2026/12/15 04:05"); };
}

std::vector<std::string> CapturedLog::Messages() {
  std::lock_guard<std::mutex> hold(log.lock);
  std::vector<std::string> out;
  // The prefix is 24 characters for any four-letter tag and must match the stamp that the
  // constructor's clock returns. The extra 1 below drops the line's final newline.
  const size_t prefix = std::string("[ERRO] 2026/12/15 04:05 ").size();
  for (const std::string& line : lines)
    out.push_back(line.substr(prefix, line.size() - prefix - 1));
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts, bytes from 0x80 up could be sign-extended and spoil the other bits. "Man"
    // gives "TWFu".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two bytes are left over: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ScopedTempDir::ScopedTempDir() {
  static std::atomic<int> counter{0};
  // The counter keeps names apart within a process even when two clock readings are equal.
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  path = std::filesystem::temp_directory_path() /
         ("certlift-test-" + std::to_string(ticks) + "-" +
          std::to_string(counter++));
  std::filesystem::create_directories(path);
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Leaves the directory first, as some systems refuse to remove a working directory. The error
  // codes keep the destructor from throwing.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

std::filesystem::path Utf8Path(std::string_view name) {
  // A char8_t string is taken as UTF-8, while plain char would be read in the system's narrow
  // encoding.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Also returned for a file that exists but cannot be opened; an empty file gives "".
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace certlift
