// The store's folder is read with ReadDirectoryChangesW, one overlapped
// read at a time, whose event the loop waits on.
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <vector>

#include "platform/system_error.h"
#include "platform/win32_util.h"
#include "watch/store_watch.h"

namespace certlift {

namespace {

// The name notices cover files and folders made, removed or renamed; size and last write cover a
// store written in place.
constexpr DWORD kNotices =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

/// Whether two names are the same name to Windows' file systems.
bool SameName(const std::wstring& a, const std::wstring& b) {
  // With equal lengths settled first, the loop can index both names by `i`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

}  // namespace

/// The watched folder's handle and its read in progress.
struct StoreWatch::FolderRead {
  HANDLE folder = INVALID_HANDLE_VALUE;
  // Made once by Start and kept while the watch moves between folders; Close leaves it open, and
  // the destructor closes it.
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  // The system writes here while a read is pending, so the buffer and `overlapped` must neither
  // move nor be freed until then. ReadDirectoryChangesW needs the buffer aligned to a DWORD.
  alignas(DWORD) char buffer[64 << 10];
  bool pending = false;

  void Close() {
    if (folder != INVALID_HANDLE_VALUE) {
      // CancelIo reaches only reads issued by the calling thread, so Close belongs on the thread
      // that called Issue.
      CancelIo(folder);
      if (pending) {
        DWORD ignored = 0;
        // Cancelling only asks for the end of the read. Waiting for it keeps the system from
        // writing into a buffer that is about to be reused or freed.
        GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
      }
      CloseHandle(folder);
    }
    folder = INVALID_HANDLE_VALUE;
    pending = false;
  }

  /// Starts the next read; false when the folder cannot be read.
  bool Issue() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    // The FALSE leaves subfolders out, so names are reported relative to the watched folder
    // itself.
    pending = ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE,
                                    kNotices, nullptr, &overlapped, nullptr);
    return pending;
  }
};

StoreWatch::~StoreWatch() {
  if (read_ == nullptr) return;
  // The read must be over before its event is closed and its buffer deleted.
  read_->Close();
  if (read_->event != nullptr) CloseHandle(read_->event);
  delete read_;
}

void* StoreWatch::event() const { return read_ ? read_->event : nullptr; }

bool StoreWatch::Start(const std::string& path, std::string* err) {
  std::filesystem::path p(WideFromUtf8(path));
  std::filesystem::path folder = p.parent_path();
  folder_ = Utf8FromWide(folder.empty() ? L"." : folder.wstring());
  name_ = Utf8FromWide(p.filename().wstring());
  delete read_;
  read_ = new FolderRead;
  read_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_->event == nullptr) {
    *err = "CreateEvent: " + SystemErrorText(GetLastError());
    return false;
  }
  return Rewatch(err);
}

// Watches the store's folder or, while that is missing, the nearest folder above it that exists.
// The search starts from the store's folder each time, so one call can descend several levels at
// once.
bool StoreWatch::Rewatch(std::string* err) {
  read_->Close();
  // A cancelled read signals the event as well; clearing it keeps the event from staying set if no
  // new read starts.
  ResetEvent(read_->event);
  std::filesystem::path dir(WideFromUtf8(folder_));
  for (;;) {
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and sharing deletion lets others rename
    // or remove it while it is watched.
    read_->folder =
        CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    DWORD error = GetLastError();
    if (read_->folder != INVALID_HANDLE_VALUE) break;
    bool missing =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    std::filesystem::path up = dir.parent_path();
    // Only a missing folder sends the search upwards. Another error, such as denied access, ends
    // it, and so does running out of parents.
    if (!missing || up.empty() || up == dir) {
      *err = "watch " + Utf8FromWide(dir.wstring()) + ": " +
             SystemErrorText(error);
      return false;
    }
    dir = up;
  }
  // TakeNews compares this with `folder_` to tell whether it is still watching from above.
  watched_ = Utf8FromWide(dir.wstring());
  if (!read_->Issue()) {
    *err = "watch " + watched_ + ": " + SystemErrorText(GetLastError());
    read_->Close();
    return false;
  }
  return true;
}

bool StoreWatch::TakeNews(bool* whole) {
  if (whole != nullptr) *whole = false;
  if (read_ == nullptr || !read_->pending) return false;
  DWORD bytes = 0;
  // The FALSE asks without waiting: an unfinished read simply means that there is no news yet.
  if (!GetOverlappedResult(read_->folder, &read_->overlapped, &bytes, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    // The folder went away: watched again by its path.
    std::string err;
    Rewatch(&err);
    // Reported as news, since the store may have gone with its folder; `whole` stays false from
    // the start of the call.
    return true;
  }
  read_->pending = false;
  // The event is a manual-reset one and would otherwise stay set after its news was taken.
  ResetEvent(read_->event);
  bool news = false, all_whole = true;
  const std::wstring name = WideFromUtf8(name_);
  if (bytes == 0) {
    news = true;  // more news than the buffer held: the store may be among
    all_whole = false;
  }
  // From above, a change under whatever name counts, as it may be a folder on the way to the
  // store. Taken before Rewatch, which changes `watched_`.
  bool above = watched_ != folder_;
  for (DWORD at = 0; bytes != 0 && at < bytes;) {
    auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(read_->buffer + at);
    // The name has no terminator and its length is in bytes: "acme.json" comes as 18, which makes
    // 9 characters.
    std::wstring changed(info->FileName, info->FileNameLength / sizeof(WCHAR));
    if (above || SameName(changed, name)) {
      news = true;
      // Only a store renamed into place was written whole before it came.
      if (above || info->Action != FILE_ACTION_RENAMED_NEW_NAME)
        all_whole = false;
    }
    // Offsets count from the current entry and the last one holds 0; adding that would repeat the
    // entry forever.
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
  if (whole != nullptr) *whole = news && all_whole;
  std::string err;
  // Comes after the entries are read, because a new read reuses their buffer. News from above
  // restarts the search for the store's folder, and Rewatch issues the read itself; otherwise the
  // same folder is read again, with Rewatch as the fallback when that fails.
  if (above ? news : !read_->Issue()) Rewatch(&err);
  return news;
}

bool StoreAbsent(const std::string& path, std::string* reason) {
  // Asks for the attributes by path, without reading the file; whatever is not a folder counts as
  // a store that is there.
  DWORD attributes = GetFileAttributesW(WideFromUtf8(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    *reason = "not a regular file (a folder)";
    return true;
  }
  // Only a missing file or path means absent. Other errors, such as denied access, return false
  // and leave `reason` unset.
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    return false;
  *reason = SystemErrorText(error);
  return true;
}

}  // namespace certlift
