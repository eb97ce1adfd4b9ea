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

void WriteOneFile(FileTask* file) {
  ExportContext* context = file->context;
  // Every thread keeps its decode and name buffers, so the export of many
  // entries allocates only until the largest one has been seen.
  thread_local std::string bytes;
  thread_local std::string name;
  std::string err;
  name.assign(file->main);
  name += file->suffix;
  if (!Base64Decode(file->base64, &bytes, &err)) {
    Log(context->log, LogLevel::Error, err);
  } else if (!IsPlainFileName(name)) {
    Log(context->log, LogLevel::Error,
        "refused file name '" + name +
            "': it would not name a file in the working directory");
  } else if (!context->disk->WriteFile(name, bytes, file->access,
                                       context->store, &err)) {
    Log(context->log, LogLevel::Error, err);
  }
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

}  // namespace certlift
