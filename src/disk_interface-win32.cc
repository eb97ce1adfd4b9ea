#include <string.h>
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
/// code, or kShortWrite when a write stopped short without a system error.
long WriteAll(HANDLE file, std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    DWORD piece =
        static_cast<DWORD>(std::min<size_t>(data.size() - *written, kPiece));
    DWORD n = 0;
    if (!::WriteFile(file, data.data() + *written, piece, &n, nullptr))
      return static_cast<long>(GetLastError());
    if (n == 0) return kShortWrite;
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

/// Whether the open file `file`, at its start, holds exactly `data`, as
/// far as it can be read.
bool HoldsAlready(HANDLE file, std::string_view data) {
  // Each thread keeps its buffer, so comparing many files allocates only
  // until the largest one has been seen.
  thread_local std::string buffer;
  if (buffer.size() < data.size()) buffer.resize(data.size());
  size_t got = 0;
  while (got < data.size()) {
    DWORD piece =
        static_cast<DWORD>(std::min<size_t>(data.size() - got, kPiece));
    DWORD n = 0;
    if (!::ReadFile(file, buffer.data() + got, piece, &n, nullptr) || n == 0)
      return false;
    got += n;
  }
  return memcmp(buffer.data(), data.data(), data.size()) == 0;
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

}  // namespace

std::string SystemReason(long code) {
  return SystemErrorText(static_cast<DWORD>(code));
}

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

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  *out = OutputFile();
  out->name = name;
  out->data = data;
  // The old content is not truncated on open: it is overwritten in place
  // and cut to the new length afterwards, so a lack of space found before
  // the first byte is written leaves it intact. The file system has no
  // permission bits here: both kinds of file are ordinary writable files.
  // Read access is asked too, to compare the content; a file that may be
  // written but not read is written as it comes.
  std::wstring wide = WideFromUtf8(name);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool readable = true;
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  if (file == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
    readable = false;
    file = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
  }
  if (file == INVALID_HANDLE_VALUE) {
    *err = Failure("open", name, error);
    return false;
  }
  out->created = error != ERROR_ALREADY_EXISTS;
  out->handle = reinterpret_cast<intptr_t>(file);
  LARGE_INTEGER size{};
  if (!out->created && store.Known() && IdentityOf(file) == store) {
    *err = StoreFileRefused(name);
  } else if (GetFileType(file) != FILE_TYPE_DISK) {
    *err = NotRegularRefused(name);
  } else if (!GetFileSizeEx(file, &size)) {
    *err = Failure("open", name, GetLastError());
  } else if (size.QuadPart > 0 && data.empty()) {
    *err = EmptyContentKept(name);
  } else {
    out->old_size = static_cast<uint64_t>(size.QuadPart);
    out->had_content = size.QuadPart > 0;
    if (readable && !out->created && out->old_size == data.size()) {
      out->unchanged = HoldsAlready(file, data);
      if (out->unchanged) return true;
      SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    }
    // Only growth needs new clusters; setting a smaller allocation would
    // cut the old content before the new one is written.
    DWORD reserve_error =
        data.size() > out->old_size ? ReserveSpace(file, data.size()) : 0;
    if (reserve_error == 0) return true;
    *err = Failure("write", name, reserve_error);
  }
  Abandon(out);
  return false;
}

RealDiskInterface::RealDiskInterface() = default;
RealDiskInterface::~RealDiskInterface() = default;

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  HANDLE file = reinterpret_cast<HANDLE>(out->handle);
  out->handle = -1;
  if (out->unchanged) {
    CloseHandle(file);
    return true;
  }
  size_t written = 0;
  long write_error = WriteAll(file, out->data, &written);
  // Whatever was written, no byte of the old content may remain after it.
  if (!SetEndOfFile(file) && write_error == 0)
    write_error = static_cast<long>(GetLastError());
  // What was written is on disk before the run ends.
  if (write_error == 0 && !FlushFileBuffers(file))
    write_error = static_cast<long>(GetLastError());
  DWORD close_error = CloseHandle(file) ? 0 : GetLastError();
  // A file this run created is removed again when it cannot be written
  // whole.
  if (out->created && (write_error != 0 || close_error != 0))
    DeleteFileW(WideFromUtf8(out->name).c_str());
  return FileOutcome(out->name, write_error, static_cast<long>(close_error),
                     err);
}

void RealDiskInterface::Abandon(OutputFile* out) {
  if (out->handle == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(out->handle));
  out->handle = -1;
  if (out->created) DeleteFileW(WideFromUtf8(out->name).c_str());
}

bool RealDiskInterface::Sync(std::string*) {
  // Each written file was flushed before it was closed.
  return true;
}

}  // namespace certlift
