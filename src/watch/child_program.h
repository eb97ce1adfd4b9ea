// Starting the program that certlift-watch runs after an export, reading
// what it writes, ending it, and telling how it ended.
#ifndef CERTLIFT_CHILD_PROGRAM_H_
#define CERTLIFT_CHILD_PROGRAM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace certlift {

/// The longest line of the program's output that is logged whole; a longer
/// one is logged in pieces of this size.
constexpr size_t kMaxOutputLine = 4096;

struct ProgramOutput;

/// A program that runs: its process, which leads a process group of its
/// own (on Windows too, and is held in a job object with what it starts),
/// and the read end of the pipe its standard output and error go to (on
/// Windows: read by a thread of its own into `pipe`).
struct ProgramRun {
  int pid = -1;
  int output = -1;
  /// What it wrote after its last newline.
  std::string partial;
#ifdef _WIN32
  void* process = nullptr;
  void* job = nullptr;
  std::shared_ptr<ProgramOutput> pipe;
#endif
};

/// Starts `argv` (a program, looked up on PATH when its name has no slash,
/// and its arguments) directly, without a shell, in the working directory,
/// in a process group of its own, with every signal at its default action
/// and none blocked, this process's environment with `vars` set, standard
/// input a file in memory that holds `input`, and standard output and error
/// a pipe that ReadProgramOutput reads. Returns false after setting `err`
/// to "run PROGRAM: reason".
bool StartProgram(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& vars,
                  const std::string& input, ProgramRun* run, std::string* err);

/// Reads what the program wrote, without blocking, and appends its whole
/// lines to `lines`. With `last`, or once no writer is left, also the rest
/// after the last newline, and the pipe is closed (what a program it left
/// behind writes later is lost).
void ReadProgramOutput(ProgramRun* run, bool last,
                       std::vector<std::string>* lines);

/// Whether the program has ended, without waiting; when it has, sets `how`
/// to how it ended ("" for status 0, else "exited with status N" or "was
/// ended by SIGNAME").
bool ProgramEnded(ProgramRun* run, std::string* how);

/// Sends SIGTERM, or SIGKILL when `kill`, to the program's process group
/// (on Windows, ends its job either way).
void SignalProgram(const ProgramRun& run, bool kill);

/// Why `argv` cannot be the program of -exec here, or "" when it can. On
/// Windows a batch file (.bat or .cmd) runs through cmd.exe, which reads
/// its whole command line: it may not take "{}" (the names would be read as
/// commands), nor an argument that cmd.exe would change (one holding "%",
/// a double quote or a line break).
std::string ProgramRefusal(const std::vector<std::string>& argv);

/// How many bytes of arguments a command line may take here, with the
/// environment a program gets (and CERTLIFT_CHANGED at its longest).
size_t CommandLineLimit();

}  // namespace certlift

#endif  // CERTLIFT_CHILD_PROGRAM_H_
