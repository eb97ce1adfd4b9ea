// The store file on Windows: a file on a disk read at offsets, any other
// (a pipe, a console) read once, in order. Every handle shares reading,
// writing and deleting, so that the client writing the store is never
// locked out.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/store_file.h"
#include "platform/system_error.h"
#include "platform/win32_util.h"

namespace certlift {
namespace {

/// The most one ReadFile call moves.
constexpr DWORD kPiece = 1u << 30;

/// A store file: one on a disk read at offsets, so that threads share the
/// handle without a common position; any other (a pipe, a console) read
/// once, in order, as its bytes arrive.
struct Win32StoreFile : StoreFile {
  Win32StoreFile(HANDLE file, std::string path, bool on_disk)
      : file_(file), path_(std::move(path)) {
    sequential = !on_disk;
  }
  ~Win32StoreFile() override { CloseHandle(file_); }

  bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
              std::string* err) override {
    *got = 0;
    if (sequential && offset != position_) {
      *err = SystemFailure("read", path_, ERROR_SEEK);
      return false;
    }
    while (*got < size) {
      uint64_t at = offset + *got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD piece = static_cast<DWORD>(std::min<size_t>(size - *got, kPiece));
      DWORD n = 0;
      if (!::ReadFile(file_, buf + *got, piece, &n,
                      sequential ? nullptr : &where)) {
        DWORD error = GetLastError();
        // The end of a file, or of a pipe whose writer closed it.
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
        *err = SystemFailure("read", path_, error);
        return false;
      }
      *got += n;
      // What a stream has given is taken as it is.
      if (n == 0 || sequential) break;
    }
    if (sequential) position_ += *got;
    return true;
  }

  StoreSnapshot Snapshot() override {
    StoreSnapshot snapshot;
    if (sequential) return snapshot;  // a pipe: read once, nothing to compare
    snapshot.open = StampOf(file_);
    HANDLE now = CreateFileW(
        WideFromUtf8(path_).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (now != INVALID_HANDLE_VALUE) {
      snapshot.path = StampOf(now);
      CloseHandle(now);
    }
    return snapshot;
  }

 private:
  static FileStamp StampOf(HANDLE file) {
    FileStamp stamp;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                     sizeof basic)) {
      // Counted in units of 100 nanoseconds.
      stamp.modified = basic.LastWriteTime.QuadPart * 100;
      stamp.changed = basic.ChangeTime.QuadPart * 100;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size))
      stamp.size = static_cast<uint64_t>(size.QuadPart);
    stamp.identity = IdentityOf(file);
    return stamp;
  }

  HANDLE file_;
  std::string path_;
  uint64_t position_ = 0;  // of a sequential store, read by one thread
};

HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::atomic<bool> g_refuse_irregular{false};

}  // namespace

void RefuseIrregularStores() { g_refuse_irregular.store(true); }

std::unique_ptr<StoreFile> OpenStoreFile(const std::string& path,
                                         std::string* err) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    *err = SystemFailure("open", path, GetLastError());
    return nullptr;
  }
  if (g_refuse_irregular.load() && GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    *err = "read " + path + ": not a regular file";
    return nullptr;
  }
  FileIdentity identity = IdentityOf(file);
  auto store = std::make_unique<Win32StoreFile>(
      file, path, GetFileType(file) == FILE_TYPE_DISK);
  store->identity = identity;
  return store;
}

const bool kHeldStoresCanBeReplaced = false;

}  // namespace certlift
