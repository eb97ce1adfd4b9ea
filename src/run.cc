#include "run.h"

#include <algorithm>
#include <new>

#include "console_log.h"
#include "disk_interface.h"
#include "export.h"
#include "platform.h"
#include "task_pool.h"

namespace certlift {

namespace {

/// The export of one entry in the unfiltered mode.
struct ExportTask {
  const Certificate* entry;
  ExportContext* context;
  JoinCounter* done;
  Task task;
};

void RunExportTask(void* arg) {
  ExportTask* job = static_cast<ExportTask*>(arg);
  DecodeAndWrite(*job->entry, job->context);
  job->done->Done();
}

/// Decodes the store; a store too large for memory is a decode failure
/// like any other instead of ending the process.
bool Decode(std::string_view content, ACME* acme, std::string* err) {
  try {
    return DecodeStore(content, acme, err);
  } catch (const std::bad_alloc&) {
    *err = "out of memory";
    return false;
  }
}

bool Selected(const Certificate& entry, std::string_view filter) {
  return entry.Domain.Main.find(filter) != std::string_view::npos ||
         MatchAltDomain(entry.Domain.Sans, filter);
}

}  // namespace

bool MatchAltDomain(const std::vector<Text>& sans, std::string_view filter) {
  return std::any_of(sans.begin(), sans.end(), [filter](Text san) {
    return san.find(filter) != std::string_view::npos;
  });
}

int DefaultWorkerCount() { return std::max(2, ProcessorCount()); }

int Run(const Settings& settings, DiskInterface* disk, ConsoleLog* log,
        int workers) {
  FileContents contents;
  std::string err;
  if (!disk->ReadFile(settings.ACMEFile, &contents, &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to read file '" + settings.ACMEFile + "', error: " + err);
    return 1;
  }
  // The record's texts view `contents`, which outlives every export here.
  ACME acme;
  if (!Decode(contents.data, &acme, &err)) {
    Log(log, LogLevel::Fatal,
        "Unable to parse file '" + settings.ACMEFile + "', error: " + err);
    return 1;
  }

  const std::vector<Certificate>& entries = acme.Myresolver.Certificates;
  if (entries.empty()) return 0;
  TaskPool pool(workers);
  NameLocks locks;
  ExportContext context{&pool, disk, log, &locks};

  const std::string& filter = settings.DomainToExtract;
  if (!filter.empty()) {
    for (const Certificate& entry : entries)
      if (Selected(entry, filter)) DecodeAndWrite(entry, &context);
    return 0;
  }

  // Entries are never changed after decoding, so each export reads its own
  // entry in place rather than from a copy.
  JoinCounter done;
  std::vector<ExportTask> jobs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    jobs[i] = {&entries[i], &context, &done, {}};
    jobs[i].task = {RunExportTask, &jobs[i]};
    done.Add();
    pool.Submit(&jobs[i].task);
  }
  done.Wait();
  return 0;
}

}  // namespace certlift
