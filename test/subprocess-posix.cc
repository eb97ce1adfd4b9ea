/*
 * Runs a program in a forked child and returns its exit status or ending signal with what it
 * wrote. Output passes through two files named after the working directory, which the parent reads
 * and removes after waiting, so a long output cannot stall the child as an undrained pipe would.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "subprocess.h"
#include "test_support.h"

ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& dir) {
  return RunProcess(program, args, dir, nullptr);
}

ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::function<void()>& prepare) {
  // Output goes to files beside the directory, not into it, so that the
  // directory holds only what the program itself wrote.
  std::filesystem::path out_path = dir.string() + ".stdout";
  std::filesystem::path err_path = dir.string() + ".stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The directory has changed by now, so relative paths in the hook resolve in `dir`.
    if (prepare) prepare();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ProcessResult result;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    // A child ended by SIGALRM keeps status -1 and gets signal 14.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  }
  result.out = certlift::ReadBytes(out_path);
  result.err = certlift::ReadBytes(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}
