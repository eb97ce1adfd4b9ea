#include "export.h"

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

void Write(const std::string& name, const std::string& bytes, FileAccess access,
           ExportContext* context) {
  std::string err;
  if (!context->disk->WriteFile(name, bytes, access, context->store, &err))
    Log(context->log, LogLevel::Error, err);
}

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
  // Every thread keeps its decode and name buffers, so the export of many
  // entries allocates only until the largest one has been seen.
  thread_local std::string cert, cert_name, key, key_name;
  bool cert_ok = Prepare(entry.Certificate, entry.Domain.Main, ".crt", &cert,
                         &cert_name, context);
  bool key_ok =
      Prepare(entry.Key, entry.Domain.Main, ".key", &key, &key_name, context);
  if (!cert_ok && !key_ok) return;
  // Both files are written under one lock for the main name, so that of
  // entries sharing it, the two files that remain come from one entry.
  std::lock_guard<std::mutex> hold(context->locks->For(entry.Domain.Main));
  if (cert_ok) Write(cert_name, cert, FileAccess::Public, context);
  if (key_ok) Write(key_name, key, FileAccess::Private, context);
}

}  // namespace certlift
