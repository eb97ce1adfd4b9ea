// The program runs from posix_spawnp; its standard input is a memfd, so
// that it reads its names at its own pace and never makes the watcher
// wait.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_error.h"
#include "watch/child_program.h"
#include "watch/hook.h"

extern char** environ;

namespace certlift {

namespace {

/// This process's environment without `vars`' names and the hook's own,
/// then `vars`.
std::vector<std::string> Environment(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  // Names are compared with their "=" attached, so setting OTHER drops "OTHER=x" but keeps
  // "OTHER_DIR=x".
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : vars)
      replaced |= entry.starts_with(name + "=");
    // A hook variable that `vars` leaves out is absent from the result, not passed on with an
    // inherited value.
    for (const char* name : kHookVariables)
      replaced |= entry.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

/// A memory file holding `input`, read from its start; -1 on failure.
int MemoryFile(const std::string& input) {
  int fd = memfd_create("certlift-changed", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  // write may take only part of the data, so each round goes on from `done`. Empty input skips the
  // loop and gives an empty file, which the program sees as immediate end of input.
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The program's descriptor 0 shares this file offset; without the rewind it would start at the
  // end and read nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pointers lead into `texts`, which must outlive them unchanged; the final null ends the array
// for exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Returns 0 or an error number, which does not come through errno.
int Spawn(std::vector<std::string> argv, std::vector<std::string> env,
          int input, int output, pid_t* pid) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // dup2 clears close-on-exec on the copies at 0, 1 and 2, while the originals close at exec.
  // Output and errors share one pipe.
  posix_spawn_file_actions_adddup2(&files, input, 0);
  posix_spawn_file_actions_adddup2(&files, output, 1);
  posix_spawn_file_actions_adddup2(&files, output, 2);
  // Every signal at its default action (this process ignores SIGPIPE and
  // SIGXFSZ, and catches others), none blocked, in a group of its own so
  // that a time limit ends what it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered as the child's pid, which SignalProgram relies on when it
  // signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args = Pointers(argv), vars = Pointers(env);
  int failed =
      posix_spawnp(pid, args[0], &files, &attr, args.data(), vars.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return failed;
}

}  // namespace

// `argv` must not be empty. On failure `run` is left untouched and `err` holds the reason.
bool StartProgram(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& vars,
                  const std::string& input, ProgramRun* run, std::string* err) {
  auto fail = [&](int error) {
    *err = "run " + argv.front() + ": " + SystemReason(error);
    return false;
  };
  int in = MemoryFile(input);
  if (in < 0) return fail(errno);
  int pipe_fds[2];
  // Close-on-exec keeps programs started later from inheriting the read end, which stays open here
  // while this one runs.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    int error = errno;
    close(in);
    return fail(error);
  }
  // Only the read end stops blocking; the program's own writes still wait when the pipe is full.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  pid_t pid = -1;
  int failed = Spawn(argv, Environment(vars), in, pipe_fds[1], &pid);
  close(in);
  // While this process held a write end, read would never report the end of output.
  close(pipe_fds[1]);
  if (failed != 0) {
    close(pipe_fds[0]);
    return fail(failed);
  }
  run->pid = pid;
  run->output = pipe_fds[0];
  run->partial.clear();
  return true;
}

void ReadProgramOutput(ProgramRun* run, bool last,
                       std::vector<std::string>* lines) {
  if (run->output < 0) return;
  char buf[4096];
  // A bound on one call, so that a program that writes without end does
  // not hold the loop.
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = read(run->output, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) last = true;  // every writer is gone
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') run->partial += buf[i];
      // A line that reaches the limit is handed over at once, so `partial` stays bounded: a line
      // of the limit plus 10 characters comes as two pieces.
      if (buf[i] == '\n' || run->partial.size() == kMaxOutputLine) {
        lines->push_back(std::move(run->partial));
        run->partial.clear();
      }
    }
  }
  if (!last) return;
  if (!run->partial.empty()) lines->push_back(std::move(run->partial));
  run->partial.clear();
  close(run->output);
  // Later calls return at once and cannot close the descriptor twice.
  run->output = -1;
}

// Never blocks. `how` ends up empty after exit status 0. Call it only until it returns true: with
// pid -1, waitpid would take any child.
bool ProgramEnded(ProgramRun* run, std::string* how) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(run->pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  how->clear();
  if (got < 0) {
    *how = "could not be waited for: " + SystemReason(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *how = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // The name comes without its prefix ("KILL"), or null for a signal that has none, which is
    // then given by number.
    const char* name = sigabbrev_np(WTERMSIG(status));
    *how = std::string("was ended by ") +
           (name ? "SIG" + std::string(name)
                 : "signal " + std::to_string(WTERMSIG(status)));
  }
  // Once waited for, the pid may be reused by the system, so SignalProgram must no longer see it.
  run->pid = -1;
  return true;
}

// The negative pid reaches the whole group. Without the check, a pid of -1 would signal process 1.
void SignalProgram(const ProgramRun& run, bool kill_it) {
  if (run.pid > 0) kill(-run.pid, kill_it ? SIGKILL : SIGTERM);
}

// Arguments reach the program as an array that no shell parses, so none is refused.
std::string ProgramRefusal(const std::vector<std::string>&) { return ""; }

size_t CommandLineLimit() {
  long arg_max = sysconf(_SC_ARG_MAX);
  size_t total = arg_max > 0 ? static_cast<size_t>(arg_max) : 128 << 10;
  size_t env = kChangedEnvLimit + 4096;
  for (char** e = environ; *e != nullptr; ++e)
    env += strlen(*e) + 1 + sizeof(char*);
  // The comparison also keeps the unsigned subtraction from wrapping. With total 131072 and env
  // 20000 the limit is 106976; with env 100000 it falls back to 16384.
  return total > env + (32 << 10) ? total - env - 4096 : 16 << 10;
}

}  // namespace certlift
