/*
 * Starts a program that shares this process's standard streams and environment, and later tells
 * without blocking whether and how it ended. No state is kept here: the caller holds the pid that
 * StartProgram returns and passes it to ProgramEnded until that returns true. That last call also
 * reaps the child, so the pid must not be used afterwards.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include "platform/system_error.h"
#include "watch/child_program.h"

extern char** environ;

namespace certlift {

int StartProgram(const std::vector<std::string>& command,
                 const std::vector<std::string>& more, std::string* err) {
  // The pointers borrow from `command` and `more`; `command` must not be empty, as its first entry
  // names the program.
  std::vector<char*> argv;
  for (const std::string& arg : command)
    argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& arg : more)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The program starts with every signal let through and those this
  // process catches at their default action (exec does that by itself).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The error number is the return value, not errno.
  int failed =
      posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    *err = "run " + command.front() + ": " + SystemReason(failed);
    return -1;
  }
  return pid;
}

bool ProgramEnded(int pid, std::string* how) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  // Stays empty when the program exited with status 0.
  how->clear();
  if (got < 0) {
    *how = "could not be waited for: " + SystemReason(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *how = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    *how = std::string("was ended by ") +
           (name ? "SIG" + std::string(name)
                 : "signal " + std::to_string(WTERMSIG(status)));
  }
  return true;
}

}  // namespace certlift
