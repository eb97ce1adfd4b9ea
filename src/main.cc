// certlift: exports the certificates and private keys of an ACME store.
#include <string>
#include <vector>

#include "cli/console_log.h"
#include "cli/options.h"
#include "cli/process_start.h"
#include "export/run.h"
#include "platform/disk_interface.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  certlift::ConsoleLog log;
  std::string program_name;
  std::vector<std::string> args =
      certlift::StartProcess(argc, argv, &log, &program_name);
  certlift::Settings settings;
  certlift::OptionOutcome options =
      certlift::ParseOptions(args, program_name, &settings);
  if (options.exit) {
    certlift::WriteToStderr(options.err);
    return options.status;
  }
  certlift::RealDiskInterface disk;
  // The handlers that record interrupts in this flag stay in place through
  // the process's exit, after main has returned: the flag lives as long.
  static certlift::StopFlag stop;
  stop.catch_interrupts = true;
  int status = certlift::Run(settings, &disk, &log,
                             certlift::DefaultWorkerCount(), &stop);
  // An interrupted run has finished its entries in progress and said so;
  // the process now ends as the interrupt would have ended it.
  if (int interrupt = certlift::CloseStopFlag(&stop))
    certlift::EndByInterrupt(interrupt);
  return status;
}
