// certlift: exports the certificates and private keys of an ACME store.
#include <string>
#include <vector>

#include "console_log.h"
#include "disk_interface.h"
#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  certlift::ConsoleLog log;
  certlift::InitConsoleLog(&log);
  std::vector<std::string> args = certlift::ProgramArguments(argc, argv);
  (void)args;  // the options come next
  certlift::Settings settings;
  certlift::RealDiskInterface disk;
  return certlift::Run(settings, &disk, &log, certlift::DefaultWorkerCount());
}
