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
// - A changed file is replaced: its new content goes into a new file made
//   with CREATE_NEW beside it (".NAME.RANDOM.tmp"), flushed
//   (FlushFileBuffers), then renamed over the name with MoveFileExW and
//   MOVEFILE_WRITE_THROUGH (where no file stood, without
//   MOVEFILE_REPLACE_EXISTING, so it takes the name only while none
//   stands); the files of one entry after both were written. The new file
//   gets the folder's inherited security, as a file made there does.
// - A file that another program holds so that it cannot be replaced (it did
//   not share deleting) is written in place instead, as before; so is one
//   whose security a new file would not get (OwnSecurity): an access entry
//   set on the file itself, an access list shut off from its folder's, or
//   an owner other than this process's default one.
// - Windows offers no way to flush a folder's entries: a name taken just
//   before a power loss may still show the old file.
#include <string.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/disk_interface.h"
#include "platform/new_file_name.h"
#include "platform/system_error.h"
#include "platform/win32_util.h"

namespace certlift {

/// What this disk keeps of an output file from OpenOutput to Commit or
/// Abandon.
struct OutputFile::Open {
  /// The file itself: read-only when unchanged, for writing when written in
  /// place.
  HANDLE file = INVALID_HANDLE_VALUE;
  /// The new file beside it, open (sharing deletion, so that it can be
  /// renamed while open).
  HANDLE staged = INVALID_HANDLE_VALUE;
  /// The new content is in the file `temp` beside the name.
  bool replaced = false;
  /// No file stood at the name.
  bool fresh = false;
  std::wstring wide, temp;
  /// The new content, for a file that turns out to be held (written in
  /// place then).
  std::string data;
};

/// Failures of the renames since the last Sync, guarded by `mutex`.
struct RealDiskInterface::Failures {
  std::mutex mutex;
  std::string lines;
  std::vector<std::string> dropped;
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

/// Removes the file this run made through `file`, its own handle, so that
/// no file that took its name meanwhile is touched, and closes the handle.
void RemoveCreated(HANDLE file) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info);
  CloseHandle(file);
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
/// it may not be read; `readable` tells which. Where no file stands, sets
/// `open`->fresh and opens nothing. Returns false with the last error set.
bool FindOutput(const std::wstring& wide, OutputFile::Open* open,
                bool* readable) {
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
  open->fresh = GetLastError() == ERROR_FILE_NOT_FOUND;
  return open->fresh;
}

/// The most UTF-16 units a name in a folder may have (NTFS, FAT's long
/// names, ReFS).
constexpr size_t kLongestLeaf = 255;

/// The length of the last part of the path `wide`, in UTF-16 units.
size_t LeafLength(const std::wstring& wide) {
  const size_t slash = wide.find_last_of(L"\\/");
  return slash == std::wstring::npos ? wide.size() : wide.size() - slash - 1;
}

/// A name for a new file beside `wide` (NewFileName).
std::wstring TempBeside(const std::wstring& wide) {
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      GetCurrentProcessId()};
  return WideFromUtf8(NewFileName(Utf8FromWide(wide), random()));
}

/// Writes `data` into a new file beside `open`->wide and flushes it.
/// Returns 0, or the error with `created` telling whether the file was
/// made (a write failed) or not (the making failed); nothing is left.
long StageContent(OutputFile::Open* open, std::string_view data,
                  bool* created) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < 16 && file == INVALID_HANDLE_VALUE; ++tries) {
    open->temp = TempBeside(open->wide);
    file = CreateFileW(open->temp.c_str(), GENERIC_WRITE | DELETE, kShareAll,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      break;
  }
  *created = file != INVALID_HANDLE_VALUE;
  if (!*created) return static_cast<long>(GetLastError());
  size_t written = 0;
  long error = WriteAt(file, data, 0, &written);
  if (error == 0 && !FlushFileBuffers(file))
    error = static_cast<long>(GetLastError());
  if (error != 0) {
    RemoveCreated(file);
    return error;
  }
  // Kept open until it takes the name, so that it is removed through its
  // own handle should it not (never a file that took its name meanwhile).
  open->staged = file;
  open->replaced = true;
  return 0;
}

/// Readies the existing file `open` for `data`: checks it and compares it.
/// Returns false with `err` set when it may not take `data`; sets `out`'s
/// flags.
bool CheckExisting(bool readable, std::string_view data,
                   const FileIdentity& store, OutputFile::Open* open,
                   OutputFile* out, std::string* err) {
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
  out->had_content = size.QuadPart > 0;
  out->unchanged = readable &&
                   static_cast<uint64_t>(size.QuadPart) == data.size() &&
                   HoldsAlready(open->file, data);
  return true;
}

/// Whether `owner` is the owner that a file made by this process gets: the
/// default owner of its access token.
bool IsDefaultOwner(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  alignas(TOKEN_OWNER) unsigned char buffer[256];
  DWORD size = 0;
  bool same = true;
  if (GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size)) {
    PSID own = reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
    same = EqualSid(owner, own) != FALSE;
  }
  CloseHandle(token);
  return same;
}

/// Whether the existing file `file` holds security that a new file made
/// beside it would not get from its folder: an access entry that is not
/// inherited, an access list protected from inheriting, or another owner.
/// A file whose security cannot be read (a volume without any) has none.
bool OwnSecurity(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool own = GetSecurityDescriptorControl(sd, &control, &revision) &&
             (control & SE_DACL_PROTECTED) != 0;
  ACL_SIZE_INFORMATION acl{};
  if (!own && dacl &&
      GetAclInformation(dacl, &acl, sizeof acl, AclSizeInformation)) {
    for (DWORD i = 0; i < acl.AceCount && !own; ++i) {
      void* ace = nullptr;
      own = GetAce(dacl, i, &ace) &&
            (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) == 0;
    }
  }
  if (!own && owner) own = !IsDefaultOwner(owner);
  LocalFree(sd);
  return own;
}

/// Writes `data` over the content of the file `file` opened for writing,
/// cuts it to length, flushes and closes it. Returns 0 or the first error.
long WriteInPlace(HANDLE file, std::string_view data) {
  size_t written = 0;
  long error = WriteAt(file, data, 0, &written);
  if (error == 0) error = static_cast<long>(CutTo(file, data.size()));
  if (error == 0 && !FlushFileBuffers(file))
    error = static_cast<long>(GetLastError());
  if (!CloseHandle(file) && error == 0)
    error = static_cast<long>(GetLastError());
  return error;
}

/// Whether MoveFileExW's `error` says that another program holds the file
/// so that it cannot be replaced.
bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

/// Puts the new file of `open` over its name, or where no file stood takes
/// the name only while none stands, and closes it; returns 0 or the error,
/// the new file removed then. A file another program holds so that it
/// cannot be replaced is written in place instead.
long TakeName(OutputFile::Open* open) {
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (open->fresh ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (MoveFileExW(open->temp.c_str(), open->wide.c_str(), flags)) {
    CloseHandle(open->staged);
    return 0;
  }
  DWORD error = GetLastError();
  RemoveCreated(open->staged);
  if (open->fresh || !HeldByAnother(error)) return static_cast<long>(error);
  HANDLE file =
      CreateFileW(open->wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<long>(GetLastError());
  return WriteInPlace(file, open->data);
}

using Group = std::vector<std::unique_ptr<OutputFile::Open>>;

/// The new files of the entry this thread commits, until EndEntry. A plain
/// pointer, made by Commit and let go by EndEntry: MinGW's threads may end
/// after the storage of a thread_local object with a destructor is gone.
thread_local Group* t_group = nullptr;

}  // namespace

bool RealDiskInterface::OpenOutput(const std::string& name,
                                   std::string_view data, FileAccess,
                                   const FileIdentity& store, OutputFile* out,
                                   std::string* err) {
  *out = OutputFile();
  out->name = name;
  out->data = data;
  auto open = std::make_unique<OutputFile::Open>();
  open->wide = WideFromUtf8(name);
  bool readable = true;
  if (!FindOutput(open->wide, open.get(), &readable)) {
    *err = SystemFailure("open", name, GetLastError());
    return false;
  }
  if (open->fresh && LeafLength(open->wide) > kLongestLeaf) {
    // Found missing, but no file could take the name: it fails as its open
    // would, as on other systems, not at the rename that would give it.
    *err = SystemFailure("open", name, ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (!open->fresh) {
    bool ok = CheckExisting(readable, data, store, open.get(), out, err);
    if (!ok || out->unchanged) {
      if (!ok) CloseHandle(open->file);
      if (ok) out->open = std::move(open);
      return ok;
    }
  }
  bool created = false;
  // A file with security of its own keeps it: written in place.
  long error = !open->fresh && OwnSecurity(open->file)
                   ? static_cast<long>(ERROR_ACCESS_DENIED)
                   : StageContent(open.get(), data, &created);
  const bool full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
  if (error != 0 && (created || open->fresh || full)) {
    if (open->file != INVALID_HANDLE_VALUE) CloseHandle(open->file);
    *err = SystemFailure(created || full ? "write" : "open", name, error);
    return false;
  }
  if (error != 0) {
    // No file can be made beside it, or it would lose its security:
    // written in place, as before.
    HANDLE writable =
        readable ? ReopenForWriting(open->file, open->wide) : open->file;
    DWORD reopen_error = GetLastError();
    if (readable) CloseHandle(open->file);
    open->file = writable;
    if (writable == INVALID_HANDLE_VALUE) {
      *err = SystemFailure("open", name, reopen_error);
      return false;
    }
  } else {
    if (open->file != INVALID_HANDLE_VALUE) CloseHandle(open->file);
    open->file = INVALID_HANDLE_VALUE;
    if (!open->fresh) open->data.assign(data);
  }
  out->open = std::move(open);
  return true;
}

RealDiskInterface::RealDiskInterface()
    : failures_(std::make_unique<Failures>()) {}
RealDiskInterface::~RealDiskInterface() {
  if (t_group) {
    for (auto& open : *t_group) RemoveCreated(open->staged);
    delete t_group;
    t_group = nullptr;
  }
}

bool RealDiskInterface::Commit(OutputFile* out, std::string* err) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (out->unchanged) {
    CloseHandle(open->file);
    return true;
  }
  if (open->replaced) {
    open->data.assign(out->data);
    if (!t_group) t_group = new Group;
    t_group->push_back(std::move(open));
    return true;
  }
  long error = WriteInPlace(open->file, out->data);
  return FileOutcome(out->name, error, 0, err);
}

void RealDiskInterface::EndEntry() {
  if (!t_group) return;
  Group group = std::move(*t_group);
  delete t_group;
  t_group = nullptr;
  for (auto& open : group) {
    long error = TakeName(open.get());
    if (error == 0) continue;
    std::string name = Utf8FromWide(open->wide);
    std::lock_guard<std::mutex> hold(failures_->mutex);
    failures_->lines += SystemFailure("write", name, error) + "\n";
    failures_->dropped.push_back(name);
  }
}

void RealDiskInterface::Abandon(OutputFile* out) {
  std::unique_ptr<OutputFile::Open> open = std::move(out->open);
  if (!open) return;
  if (open->replaced) RemoveCreated(open->staged);
  if (open->file != INVALID_HANDLE_VALUE) CloseHandle(open->file);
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

bool RealDiskInterface::Sync(std::string* err) {
  // Each new file was flushed before it took its name.
  std::lock_guard<std::mutex> hold(failures_->mutex);
  *err = std::move(failures_->lines);
  failures_->lines.clear();
  if (!err->empty()) err->pop_back();
  return err->empty();
}

std::vector<std::string> RealDiskInterface::TakeDropped() {
  std::lock_guard<std::mutex> hold(failures_->mutex);
  std::vector<std::string> dropped = std::move(failures_->dropped);
  failures_->dropped.clear();
  return dropped;
}

}  // namespace certlift
