// Runs a program to its end, as the end-to-end tests need it.
#ifndef CERTLIFT_TEST_SUBPROCESS_H_
#define CERTLIFT_TEST_SUBPROCESS_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// What a finished program left behind.
struct ProcessResult {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  int signal = 0;   ///< the signal that ended it, or 0 (POSIX only)
  std::string out;
  std::string err;
};

/// Runs `program` with `args` in the working directory `dir`, standard input
/// empty, and collects its output. A program without a path is looked up
/// on PATH.
ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& dir);

/// As above, with `prepare` called in the new process just before the
/// program starts, after its standard streams are set up: to close or
/// replace them, or to set limits. POSIX only.
ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::function<void()>& prepare);

#endif  // CERTLIFT_TEST_SUBPROCESS_H_
