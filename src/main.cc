// certlift: exports the certificates and private keys of an ACME store.
#include "console_log.h"
#include "disk_interface.h"
#include "run.h"

int main() {
  certlift::ConsoleLog log;
  certlift::InitConsoleLog(&log);
  certlift::Settings settings;
  certlift::RealDiskInterface disk;
  return certlift::Run(settings, &disk, &log, certlift::DefaultWorkerCount());
}
