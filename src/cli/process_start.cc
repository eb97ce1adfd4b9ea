/*
 * Prepares logging and the core-dump ban, then splits the name from the arguments.
 */
#include "cli/process_start.h"

#include "cli/console_log.h"
#include "platform/platform.h"

namespace certlift {

std::vector<std::string> StartProcess(int argc, char** argv, ConsoleLog* log,
                                      std::string* program_name) {
  InitConsoleLog(log);
  ForbidCoreDumps();
  std::vector<std::string> args = ProgramArguments(argc, argv);
  // With no arguments at all, the caller gets an empty name, not stale text.
  program_name->clear();
  if (!args.empty()) {
    *program_name = args.front();
    args.erase(args.begin());
  }
  return args;
}

}  // namespace certlift
