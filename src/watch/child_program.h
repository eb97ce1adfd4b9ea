// Starting the program that certlift-watch runs after an export, and
// telling how it ended.
#ifndef CERTLIFT_CHILD_PROGRAM_H_
#define CERTLIFT_CHILD_PROGRAM_H_

#include <string>
#include <vector>

namespace certlift {

/// Starts `command` (a program, looked up on PATH when its name has no
/// slash, and its first arguments) with `more` appended to its arguments,
/// directly, without a shell, in the working directory, sharing this
/// process's standard streams. Returns its process id, or -1 after setting
/// `err` to "run PROGRAM: reason".
int StartProgram(const std::vector<std::string>& command,
                 const std::vector<std::string>& more, std::string* err);

/// Whether the program `pid` has ended, without waiting; when it has, sets
/// `how` to how it ended ("" for status 0, else "exited with status N" or
/// "was ended by SIGNAME").
bool ProgramEnded(int pid, std::string* how);

}  // namespace certlift

#endif  // CERTLIFT_CHILD_PROGRAM_H_
