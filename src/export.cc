#include "export.h"

#include <string>

#include "base64.h"
#include "console_log.h"
#include "disk_interface.h"
#include "platform.h"
#include "task_pool.h"

namespace certlift {

namespace {

/// One of the two files of an entry.
struct FileTask {
  Text base64;
  const char* suffix;
  FileAccess access;
  Text main;
  ExportContext* context;
  JoinCounter* done;
  Task task;
};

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

void Write(const std::string& name, const std::string& bytes, FileAccess access,
           ExportContext* context) {
  std::string err;
  if (!context->disk->WriteFile(name, bytes, access, context->store, &err))
    Log(context->log, LogLevel::Error, err);
}

void WriteOneFile(FileTask* file) {
  ExportContext* context = file->context;
  // Every thread keeps its decode and name buffers, so the export of many
  // entries allocates only until the largest one has been seen.
  thread_local std::string bytes;
  thread_local std::string name;
  if (Prepare(file->base64, file->main, file->suffix, &bytes, &name, context))
    Write(name, bytes, file->access, context);
  file->done->Done();
}

void RunFileTask(void* arg) { WriteOneFile(static_cast<FileTask*>(arg)); }

}  // namespace

std::mutex& NameLocks::For(std::string_view main) {
  return locks_[FileNameHash(main) % std::size(locks_)];
}

bool IsPlainFileName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) ==
             std::string_view::npos &&
         !IsDeviceName(name);
}

void DecodeAndWrite(const Certificate& entry, ExportContext* context) {
  // Both files are written under one lock for the main name, so that of
  // entries sharing it, the two files that remain come from one entry. The
  // file tasks take no lock of their own: whoever runs them finishes them,
  // so holding this one while waiting for them cannot deadlock.
  std::lock_guard<std::mutex> hold(context->locks->For(entry.Domain.Main));
  JoinCounter done;
  FileTask files[2] = {
      {entry.Certificate,
       ".crt",
       FileAccess::Public,
       entry.Domain.Main,
       context,
       &done,
       {}},
      {entry.Key,
       ".key",
       FileAccess::Private,
       entry.Domain.Main,
       context,
       &done,
       {}},
  };
  for (FileTask& file : files) {
    file.task = {RunFileTask, &file};
    done.Add();
    context->pool->Submit(&file.task);
  }
  // A file task that no worker has started yet runs here: an export never
  // waits for a free worker, so busy workers cannot starve each other.
  for (FileTask& file : files)
    if (context->pool->Withdraw(&file.task)) WriteOneFile(&file);
  done.Wait();
}

void ExportEntry(const Certificate& entry, ExportContext* context) {
  thread_local std::string cert, cert_name, key, key_name;
  bool cert_ok = Prepare(entry.Certificate, entry.Domain.Main, ".crt", &cert,
                         &cert_name, context);
  bool key_ok =
      Prepare(entry.Key, entry.Domain.Main, ".key", &key, &key_name, context);
  if (!cert_ok && !key_ok) return;
  std::lock_guard<std::mutex> hold(context->locks->For(entry.Domain.Main));
  if (cert_ok) Write(cert_name, cert, FileAccess::Public, context);
  if (key_ok) Write(key_name, key, FileAccess::Private, context);
}

}  // namespace certlift
