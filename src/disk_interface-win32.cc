#include <windows.h>

#include <algorithm>
#include <string>

#include "disk_interface.h"
#include "win32_util.h"

namespace certlift {

namespace {

std::string Failure(const char* op, const std::string& name, DWORD error) {
  return std::string(op) + " " + name + ": " + SystemErrorText(error);
}

/// The most one ReadFile or WriteFile call moves.
constexpr DWORD kPiece = 1u << 30;

/// Writes all of `data` at the current position. Returns 0, a system error
/// code, or -1 when a write stopped short without a system error.
long WriteAll(HANDLE file, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    DWORD piece =
        static_cast<DWORD>(std::min<size_t>(data.size() - *written, kPiece));
    DWORD n = 0;
    if (!::WriteFile(file, data.data() + *written, piece, &n, nullptr))
      return static_cast<long>(GetLastError());
    if (n == 0) return -1;
    *written += n;
  }
  return 0;
}

/// Makes sure the clusters for `size` bytes exist before the first byte is
/// written, so a full disk leaves an old file whole and a new one
/// unwritten. Returns the system error for a lack of space, else 0 (also
/// where the file system cannot reserve ahead).
DWORD ReserveSpace(HANDLE file, size_t size) {
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(file, FileAllocationInfo, &info,
                                  sizeof info)) {
    DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
      return error;
  }
  return 0;
}

/// The identity of the open file `file`, or an unknown one.
FileIdentity IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  return {info.dwVolumeSerialNumber,
          uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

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
      *err = Failure("read", path_, ERROR_SEEK);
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
        *err = Failure("read", path_, error);
        return false;
      }
      *got += n;
      // What a stream has given is taken as it is.
      if (n == 0 || sequential) break;
    }
    if (sequential) position_ += *got;
    return true;
  }

 private:
  HANDLE file_;
  std::string path_;
  uint64_t position_ = 0;  // of a sequential store, read by one thread
};

HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("open", path, GetLastError());
    return nullptr;
  }
  FileIdentity identity = IdentityOf(file);
  auto store = std::make_unique<Win32StoreFile>(
      file, path, GetFileType(file) == FILE_TYPE_DISK);
  store->identity = identity;
  return store;
}

bool RealDiskInterface::WriteFile(const std::string& name,
                                  std::string_view data, FileAccess,
                                  const FileIdentity& store, std::string* err) {
  // The old content is not truncated on open: it is overwritten in place
  // and cut to the new length afterwards, so a lack of space found before
  // the first byte is written leaves it intact. The file system has no
  // permission bits here: both kinds of file are ordinary writable files.
  std::wstring wide = WideFromUtf8(name);
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("open", name, GetLastError());
    return false;
  }
  // A file this call created is removed again when it cannot be written
  // whole.
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!created && store.Known() && IdentityOf(file) == store) {
    CloseHandle(file);
    *err = StoreFileRefused(name);
    return false;
  }
  LARGE_INTEGER size{};
  bool regular =
      GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
  if (regular && size.QuadPart > 0 && data.empty()) {
    CloseHandle(file);
    *err = EmptyContentKept(name);
    return false;
  }
  // Only growth needs new clusters; setting a smaller allocation would cut
  // the old content before the new one is written.
  long write_error = 0;
  if (regular && data.size() > static_cast<size_t>(size.QuadPart))
    write_error = static_cast<long>(ReserveSpace(file, data.size()));
  size_t written = 0;
  if (write_error == 0) {
    write_error = WriteAll(file, data, &written);
    // Whatever was written, no byte of the old content may remain after it.
    if (regular && !SetEndOfFile(file) && write_error == 0)
      write_error = static_cast<long>(GetLastError());
  }
  DWORD close_error = CloseHandle(file) ? 0 : GetLastError();
  if (created && (write_error != 0 || close_error != 0))
    DeleteFileW(wide.c_str());
  if (write_error == -1) {
    *err = "short write";
    return false;
  }
  if (write_error != 0) {
    *err = Failure("write", name, static_cast<DWORD>(write_error));
    return false;
  }
  if (close_error != 0) {
    *err = Failure("close", name, close_error);
    return false;
  }
  return true;
}

}  // namespace certlift
