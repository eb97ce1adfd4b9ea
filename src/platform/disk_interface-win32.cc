// The real disk on Windows. Its means, beyond what disk_interface.h
// promises on every platform:
//
// - Windows has no mode bits: both kinds of file are made as ordinary
//   writable files. Neither the rule on links nor the one on other users'
//   files applies (making a link takes a privilege there); device names
//   are refused by name before a file is opened (IsDeviceName).
// - An existing file is opened for reading only; one whose content changes
//   is opened again for writing. Every handle shares reading, writing and
//   deleting, so that a service holding the file open is not locked out.
// - A new file is made with CREATE_NEW, and removed again through its own
//   handle (its delete disposition), never by name, so a file that took
//   the name meanwhile is left alone.
// - Space is reserved by setting the file's allocation where the file
//   system can; where it cannot, the part of a longer content beyond the
//   old size is written first and cut off again when it does not fit.
// - What was written is flushed (FlushFileBuffers) before the file is
//   closed. Windows offers no way to flush a folder's entries: a file made
//   just before a power loss may lose its name even though its content was
//   flushed.
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/disk_interface.h"
#include "platform/system_error.h"
#include "platform/win32_util.h"

namespace certlift {

/// What this disk keeps of an output file from OpenOutput to Commit or
/// Abandon.
struct OutputFile::Open {
  HANDLE file = INVALID_HANDLE_VALUE;
  /// The size the file had when it was found; 0 for a file made here.
  uint64_t old_size = 0;
  /// How many bytes from the start of the new content Commit still has to
  /// write; the rest is in the file already.
  size_t pending = 0;
  /// OpenOutput made the file; its handle may delete it.
  bool created = false;
  /// OpenOutput wrote the new content's part beyond the old size.
  bool grown = false;
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

namespace {

/// The most one ReadFile or WriteFile call moves.
constexpr DWORD kPiece = 1u << 30;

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

}  // namespace

std::unique_ptr<StoreFile> RealDiskInterface::OpenStore(const std::string& path,
                                                        std::string* err) {
  return OpenStoreFile(path, err);
}

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// Writes all of `data` at `offset`, counting the bytes in `written`.
/// Returns 0, a system error code, or kShortWrite when a write stopped
/// short without a system error.
long WriteAt(HANDLE file, std::string_view data, uint64_t offset,
             size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    uint64_t at = offset + *written;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD piece =
        static_cast<DWORD>(std::min<size_t>(data.size() - *written, kPiece));
    DWORD n = 0;
    if (!::WriteFile(file, data.data() + *written, piece, &n, &where))
      return static_cast<long>(GetLastError());
    if (n == 0) return kShortWrite;
    *written += n;
  }
  return 0;
}

/// Cuts `file` to `length` bytes. Returns 0 or the system error.
DWORD CutTo(HANDLE file, uint64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
    return GetLastError();
  return 0;
}

/// Has the file system set the clusters for `size` bytes of `file` aside,
/// so that writing them cannot run out of space. Returns the system error
/// for a lack of space, else 0, with `reserved` false where the file
/// system cannot set space aside.
DWORD ReserveSpace(HANDLE file, size_t size, bool* reserved) {
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  *reserved =
      SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info);
  if (*reserved) return 0;
  DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? error
                                                                     : 0;
}

/// Removes the file this run made through `file`, its own handle, so that
/// no file that took its name meanwhile is touched, and closes the handle.
void RemoveCreated(HANDLE file) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info);
  CloseHandle(file);
}

/// Makes sure that the new content `data` of the existing file `open` fits
/// before a byte of the old content is overwritten: by reserving its
/// clusters, or where the file system cannot, by writing the part of a
/// longer content beyond the old size first, cut off again when it does
/// not fit. Returns 0, or why the content does not fit.
long MakeRoom(OutputFile::Open* open, std::string_view data) {
  open->pending = data.size();
  // Only growth needs new clusters; setting a smaller allocation would cut
  // the old content before the new one is written.
  if (data.size() <= open->old_size) return 0;
  bool reserved = false;
  if (DWORD error = ReserveSpace(open->file, data.size(), &reserved))
    return static_cast<long>(error);
  if (reserved) return 0;
  size_t written = 0;
  long error = WriteAt(open->file, data.substr(open->old_size), open->old_size,
                       &written);
  if (error != 0) {
    CutTo(open->file, open->old_size);
    return error;
  }
  open->grown = true;
  open->pending = open->old_size;
  return 0;
}

/// Writes `data` into the empty file that OpenOutput has just made, so that
/// a lack of space shows before any other file of the entry changes.
long FillNewFile(OutputFile::Open* open, std::string_view data) {
  bool reserved = false;
  if (DWORD error = ReserveSpace(open->file, data.size(), &reserved))
    return static_cast<long>(error);
  size_t written = 0;
  open->pending = 0;
  return WriteAt(open->file, data, 0, &written);
}

/// Opens for writing the very file that `file` has open for reading, or
/// returns INVALID_HANDLE_VALUE with the last error set. Where the handle
/// cannot be opened again itself, `wide` is opened and must still name
/// the same file.
HANDLE ReopenForWriting(HANDLE file, const std::wstring& wide) {
  HANDLE writable = ReOpenFile(file, GENERIC_WRITE, kShareAll, 0);
  if (writable != INVALID_HANDLE_VALUE) return writable;
  writable = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writable != INVALID_HANDLE_VALUE &&
      !(IdentityOf(writable) == IdentityOf(file))) {
    CloseHandle(writable);
    SetLastError(ERROR_FILE_INVALID);  // replaced in between
    return INVALID_HANDLE_VALUE;
  }
  return writable;
}

/// Opens the existing file `wide` for reading, or for writing only when
/// it may not be read, or makes it where nothing stands; `readable` and
/// `open`->created tell which. Returns false with the last error set.
bool FindOutput(const std::wstring& wide, OutputFile::Open* open,
                bool* readable) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    *readable = true;
    open->file = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (open->file == INVALID_HANDLE_VALUE &&
        GetLastError() == ERROR_ACCESS_DENIED) {
      // A file that may be written but not read is written as it comes.
      *readable = false;
      open->file = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (open->file != INVALID_HANDLE_VALUE) return true;
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    open->file = CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    open->created = open->file != INVALID_HANDLE_VALUE;
    if (open->created || GetLastError() != ERROR_FILE_EXISTS) break;
    // Made by another meanwhile: opened as an existing file.
  }
  return open->created;
}

/// Readies the existing file `open` for `data`: checks it, compares it,
/// opens it for writing when it changes and makes room for the new
/// content. Returns false with `err` set when it cannot; sets `out`'s
/// flags.
bool ReadyExisting(const std::wstring& wide, bool readable,
                   std::string_view data, const FileIdentity& store,
                   OutputFile::Open* open, OutputFile* out, std::string* err) {
  const std::string& name = out->name;
  LARGE_INTEGER size{};
  std::string refusal;
  if (store.Known() && IdentityOf(open->file) == store)
    refusal = StoreFileRefused(name);
  else if (GetFileType(open->file) != FILE_TYPE_DISK)
    refusal = NotRegularRefused(name);
  else if (!GetFileSizeEx(open->file, &size))
    refusal = SystemFailure("open", name, GetLastError());
  else if (size.QuadPart > 0 && data.empty())
    refusal = EmptyContentKept(name);
  if (!refusal.empty()) {
    *err = std::move(refusal);
    return false;
  }
  open->old_size = static_cast<uint64_t>(size.QuadPart);
  out->had_content = size.QuadPart > 0;
  if (readable && open->old_size == data.size() &&
      HoldsAlready(open->file, data)) {
    out->unchanged = true;
    return true;
  }
  // The old content is not truncated: it is overwritten in place and cut
  // to the new length afterwards.
  if (readable) {
    HANDLE writable = ReopenForWriting(open->file, wide);
    DWORD error = GetLastError();
    CloseHandle(open->file);
    open->file = writable;
    if (writable == INVALID_HANDLE_VALUE) {
      *err = SystemFailure("open", name, error);
      return false;
    }
  }
  if (long error = MakeRoom(open, data)) {
    *err = SystemFailure("write", name, static_cast<DWORD>(error));
    return false;
  }
  return true;
}

/// Writes what OpenOutput left of the new content `data` to write and cuts
/// the file to its length. When the write fails, an existing file that
/// took no byte of the new content before the failure keeps its old
/// content whole, and one that took some is cut after them, so that no
/// byte of the old content stands after new ones. Returns 0 or the first
/// error.
long FinishContent(OutputFile::Open* open, std::string_view data) {
  size_t written = 0;
  long error = WriteAt(open->file, data.substr(0, open->pending), 0, &written);
  if (open->created) return error;
  const uint64_t size_now =
      open->grown ? data.size() : std::max<uint64_t>(open->old_size, written);
  const uint64_t length = error == 0    ? data.size()
                          : written > 0 ? written
                                        : open->old_size;
  if (length < size_now) {
    DWORD cut_error = CutTo(open->file, length);
    if (error == 0) error = static_cast<long>(cut_error);
  }
  return error;
}

}  // namespace

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  *out = OutputFile();
  out->name = name;
  out->data = data;
  const std::wstring wide = WideFromUtf8(name);
  auto open = std::make_unique<OutputFile::Open>();
  bool readable = true;
  if (!FindOutput(wide, open.get(), &readable)) {
    *err = SystemFailure("open", name, GetLastError());
    return false;
  }
  if (open->created) {
    if (long error = FillNewFile(open.get(), data)) {
      RemoveCreated(open->file);
      *err = SystemFailure("write", name, static_cast<DWORD>(error));
      return false;
    }
  } else if (!ReadyExisting(wide, readable, data, store, open.get(), out,
                            err)) {
    if (open->file != INVALID_HANDLE_VALUE) CloseHandle(open->file);
    return false;
  }
  out->open = std::move(open);
  return true;
}

RealDiskInterface::RealDiskInterface() = default;
RealDiskInterface::~RealDiskInterface() = default;

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (out->unchanged) {
    CloseHandle(open->file);
    return true;
  }
  long write_error = FinishContent(open.get(), out->data);
  // What was written is on disk before the run ends.
  if (write_error == 0 && !FlushFileBuffers(open->file))
    write_error = static_cast<long>(GetLastError());
  if (open->created && write_error != 0) {
    // A file this run made is removed again when it cannot be written
    // whole.
    RemoveCreated(open->file);
    return FileOutcome(out->name, write_error, 0, err);
  }
  DWORD close_error = CloseHandle(open->file) ? 0 : GetLastError();
  return FileOutcome(out->name, write_error, static_cast<long>(close_error),
                     err);
}

void RealDiskInterface::Abandon(OutputFile* out) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (!open) return;
  if (open->created) {
    RemoveCreated(open->file);
    return;
  }
  if (open->grown) CutTo(open->file, open->old_size);  // written ahead
  CloseHandle(open->file);
}

bool RealDiskInterface::HoldsContent(const std::string& name) {
  // Opened for its attributes only, following links as a reader would.
  HANDLE file =
      CreateFileW(WideFromUtf8(name).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
  }
  FILE_STANDARD_INFO info{};
  bool content = GetFileInformationByHandleEx(file, FileStandardInfo, &info,
                                              sizeof info) &&
                 !info.Directory && info.EndOfFile.QuadPart > 0 &&
                 GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  return content;
}

bool RealDiskInterface::Sync(std::string*) {
  // Each written file was flushed before it was closed.
  return true;
}

}  // namespace certlift
