// certlift-watch: keeps the exported files of an ACME store current.
#include <string>
#include <vector>

#include "cli/console_log.h"
#include "cli/options.h"
#include "cli/process_start.h"
#include "export/run.h"
#include "platform/disk_interface.h"
#include "platform/platform.h"
#include "watch/child_program.h"
#include "watch/watcher.h"

// Settles what can end the program before the watch starts: an outcome of the options that asks to
// exit, a request for the version, a refused program of -exec. Past these, Watch gets the settings
// and its result is the exit status.
int main(int argc, char** argv) {
  certlift::ConsoleLog log;
  std::string program_name;
  std::vector<std::string> args =
      certlift::StartProcess(argc, argv, &log, &program_name);
  certlift::WatchSettings settings;
  certlift::OptionOutcome options =
      certlift::ParseWatchOptions(args, program_name, &settings);
  if (options.exit) {
    certlift::WriteToStderr(options.err);
    return options.status;
  }
  if (settings.version) {
    certlift::WriteToStdout("certlift-watch " CERTLIFT_VERSION "\n");
    return 0;
  }
  // Asked before the watch starts, so a refusal ends with status 2 and no export is made.
  std::string refused = certlift::ProgramRefusal(settings.exec);
  if (!refused.empty()) {
    certlift::WriteToStderr(refused + "\n");
    return 2;
  }
  certlift::RealDiskInterface disk;
  return certlift::Watch(settings, &disk, &log, certlift::DefaultWorkerCount());
}
