#include "export/export.h"

#include <algorithm>
#include <string>

#include "cli/console_log.h"
#include "platform/disk_interface.h"
#include "platform/platform.h"
#include "store/base64.h"

namespace certlift {

namespace {

/// Decodes `base64` into `bytes` and checks the file name `main` +
/// `suffix` (left in `name`); logs what is wrong and returns false then.
bool Prepare(TextView base64, TextView main, const char* suffix,
             std::string* bytes, std::string* name, ExportContext* context) {
  std::string err;
  name->assign(main);
  *name += suffix;
  if (!Base64Decode(base64, bytes, &err)) {
    Log(context->log, LogLevel::Error, err);
    return false;
  }
  if (!IsPlainFileName(*name)) {
    Log(context->log, LogLevel::Error,
        "refused file name '" + *name +
            "': it would not name a file in the working directory");
    return false;
  }
  return true;
}

}  // namespace

void ChangedFiles::Add(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  names_.push_back(name);
}

void ChangedFiles::Drop(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(names_, [&](const std::string& name) {
    return std::find(dropped.begin(), dropped.end(), name) != dropped.end();
  });
}

std::vector<std::string> ChangedFiles::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> names = std::move(names_);
  names_.clear();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void ChangedFiles::AddInPlace(const std::string& name, const std::string& why) {
  std::lock_guard<std::mutex> hold(mutex_);
  in_place_.emplace_back(name, why);
}

std::vector<std::pair<std::string, std::string>> ChangedFiles::TakeInPlace() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::pair<std::string, std::string>> files = std::move(in_place_);
  in_place_.clear();
  std::sort(files.begin(), files.end());
  return files;
}

std::mutex& NameLocks::For(std::string_view main) {
  return locks_[FileNameHash(main) % std::size(locks_)];
}

bool IsPlainFileName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) ==
             std::string_view::npos &&
         !IsDeviceName(name);
}

bool DecodeAndWrite(const Certificate& entry, ExportContext* context) {
  static constexpr const char* kSuffix[2] = {".crt", ".key"};
  static constexpr FileAccess kAccess[2] = {FileAccess::Public,
                                            FileAccess::Private};
  const TextView texts[2] = {entry.Certificate, entry.Key};
  // Every thread keeps its decode and name buffers, so the export of many
  // entries allocates only until the largest one has been seen.
  thread_local std::string bytes[2], names[2];
  bool ready[2];
  for (int i = 0; i < 2; ++i)
    ready[i] = Prepare(texts[i], entry.Domain.Main, kSuffix[i], &bytes[i],
                       &names[i], context);
  if (!ready[0] && !ready[1]) return false;
  bool clean = ready[0] && ready[1];
  // Both files are written under one lock for the main name, so that of
  // entries sharing it, the two files that remain come from one entry.
  std::lock_guard<std::mutex> hold(context->locks->For(entry.Domain.Main));
  DiskInterface* disk = context->disk;
  // The two files of an entry change together: when one cannot be written,
  // the other is written only where neither holds content yet (a first
  // export); otherwise it keeps the content it has, which belongs with the
  // failed one's. One that is kept so from the start is not even opened.
  auto keep = [&](int i) {
    ready[i] = false;
    clean = false;
    Log(context->log, LogLevel::Error,
        "kept file '" + names[i] +
            "': the other file of its entry could not be written");
  };
  if (ready[0] != ready[1] && disk->HoldsContent(names[ready[0] ? 1 : 0]))
    keep(ready[0] ? 0 : 1);
  std::string err;
  OutputFile files[2];
  for (int i = 0; i < 2; ++i) {
    if (ready[i] && !disk->OpenOutput(names[i], bytes[i], kAccess[i],
                                      context->store, &files[i], &err)) {
      // Nothing to say when the run was stopped before it could write.
      if (!err.empty()) Log(context->log, LogLevel::Error, err);
      ready[i] = false;
      clean = false;
    }
  }
  if (ready[0] != ready[1]) {
    const int other = ready[0] ? 0 : 1;
    if (files[other].had_content || disk->HoldsContent(names[1 - other])) {
      disk->Abandon(&files[other]);
      keep(other);
    }
  }
  // Only now is anything the names lead to changed: both new contents
  // take their names together, at the disk's next sync.
  for (int i = 0; i < 2; ++i) {
    if (!ready[i]) continue;
    bool changes = !files[i].unchanged;
    clean = clean && files[i].watched;
    if (!disk->Commit(&files[i], &err)) {
      Log(context->log, LogLevel::Error, err);
      clean = false;
    } else if (changes && context->changed != nullptr) {
      context->changed->Add(names[i]);
      if (!files[i].in_place.empty())
        context->changed->AddInPlace(names[i], files[i].in_place);
    }
    if (changes) context->written.store(true, std::memory_order_relaxed);
  }
  disk->EndEntry();
  return clean;
}

}  // namespace certlift
