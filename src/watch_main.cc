// certlift-watch: keeps the exported files of an ACME store current.
#include <string>
#include <vector>

#include "cli/console_log.h"
#include "cli/options.h"
#include "export/run.h"
#include "platform/disk_interface.h"
#include "platform/platform.h"
#include "watch/watcher.h"

int main(int argc, char** argv) {
  certlift::ConsoleLog log;
  certlift::InitConsoleLog(&log);
  // Before the store is read: its keys must never reach a core file.
  certlift::ForbidCoreDumps();
  std::vector<std::string> args = certlift::ProgramArguments(argc, argv);
  std::string program_name;
  if (!args.empty()) {
    program_name = args.front();
    args.erase(args.begin());
  }
  certlift::WatchSettings settings;
  certlift::OptionOutcome options =
      certlift::ParseWatchOptions(args, program_name, &settings);
  if (options.exit) {
    certlift::WriteToStderr(options.err);
    return options.status;
  }
  certlift::RealDiskInterface disk;
  return certlift::Watch(settings, &disk, &log, certlift::DefaultWorkerCount());
}
