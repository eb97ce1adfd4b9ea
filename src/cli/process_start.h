// What both programs do first, before their options are read.
#ifndef CERTLIFT_PROCESS_START_H_
#define CERTLIFT_PROCESS_START_H_

#include <string>
#include <vector>

namespace certlift {

struct ConsoleLog;

/// Sets up `log` (colour is decided before anything else, also for a
/// process that ends in the option step), forbids core dumps (before the
/// store is read: its keys must never reach a core file), and returns the
/// process's arguments without the program's name, which goes to
/// `program_name`.
std::vector<std::string> StartProcess(int argc, char** argv, ConsoleLog* log,
                                      std::string* program_name);

}  // namespace certlift

#endif  // CERTLIFT_PROCESS_START_H_
