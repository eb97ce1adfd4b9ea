#include "export.h"

#include <algorithm>
#include <string>

#include "base64.h"
#include "console_log.h"
#include "disk_interface.h"
#include "platform.h"

namespace certlift {

namespace {

/// Decodes `base64` into `bytes` and checks the file name `main` +
/// `suffix` (left in `name`); logs what is wrong and returns false then.
bool Prepare(Text base64, Text main, const char* suffix, std::string* bytes,
             std::string* name, ExportContext* context) {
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

std::vector<std::string> ChangedFiles::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> names = std::move(names_);
  names_.clear();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::mutex& NameLocks::For(std::string_view main) {
  return locks_[FileNameHash(main) % std::size(locks_)];
}

bool IsPlainFileName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) ==
             std::string_view::npos &&
         !IsDeviceName(name);
}

void DecodeAndWrite(const Certificate& entry, ExportContext* context) {
  static constexpr const char* kSuffix[2] = {".crt", ".key"};
  static constexpr FileAccess kAccess[2] = {FileAccess::Public,
                                            FileAccess::Private};
  const Text texts[2] = {entry.Certificate, entry.Key};
  // Every thread keeps its decode and name buffers, so the export of many
  // entries allocates only until the largest one has been seen.
  thread_local std::string bytes[2], names[2];
  bool ready[2];
  for (int i = 0; i < 2; ++i)
    ready[i] = Prepare(texts[i], entry.Domain.Main, kSuffix[i], &bytes[i],
                       &names[i], context);
  if (!ready[0] && !ready[1]) return;
  // Both files are written under one lock for the main name, so that of
  // entries sharing it, the two files that remain come from one entry.
  std::lock_guard<std::mutex> hold(context->locks->For(entry.Domain.Main));
  DiskInterface* disk = context->disk;
  std::string err;
  OutputFile files[2];
  for (int i = 0; i < 2; ++i) {
    if (ready[i] && !disk->OpenOutput(names[i], bytes[i], kAccess[i],
                                      context->store, &files[i], &err)) {
      Log(context->log, LogLevel::Error, err);
      ready[i] = false;
    }
  }
  // Only now is a byte written. The two files of an entry change together:
  // when one cannot be written, the other keeps the content it has, which
  // belongs with the first one's; a file without content yet is written.
  for (int i = 0; i < 2; ++i) {
    if (!ready[i]) continue;
    if (!ready[1 - i] && files[i].had_content) {
      disk->Abandon(&files[i]);
      Log(context->log, LogLevel::Error,
          "kept file '" + names[i] +
              "': the other file of its entry could not be written");
      continue;
    }
    bool changes = !files[i].unchanged;
    if (!disk->Commit(&files[i], &err)) {
      Log(context->log, LogLevel::Error, err);
      ready[i] = false;
    } else if (changes && context->changed != nullptr) {
      context->changed->Add(names[i]);
    }
    if (changes) context->written.store(true, std::memory_order_relaxed);
  }
}

}  // namespace certlift
