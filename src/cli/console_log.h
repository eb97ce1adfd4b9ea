// The levelled console logger shared by every task.
#ifndef CERTLIFT_CONSOLE_LOG_H_
#define CERTLIFT_CONSOLE_LOG_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace certlift {

/// Fatal and Error are certlift's; Warn and Info are certlift-watch's own.
enum class LogLevel { Fatal, Error, Warn, Info };

/// Writes each message as one whole line under its lock.
struct ConsoleLog {
  /// Decided once at start; holds for the whole process.
  bool colour = false;
  /// Receives whole lines; standard output unless a test captures them.
  std::function<void(std::string_view)> write;
  /// Gives the time stamp; the local clock unless a test fixes it.
  std::function<std::string()> clock;
  /// The watcher's voice: what ends a certlift run is an error of one
  /// export there, as the watch goes on; written "[ERRO]".
  bool fatal_as_error = false;
  /// There too, the message of the last line when it was such a line: the
  /// same failure is not written again until another line came between,
  /// so that a store refused at every change is told of once until the
  /// reason changes or something else happened.
  std::string last_fatal;
  std::mutex lock;
};

/// Sets up the process's logger: decides colour and aims it at stdout.
void InitConsoleLog(ConsoleLog* log);

/// "TAG STAMP MESSAGE\n", the tag "[FTAL]", "[ERRO]", "[WARN]" or
/// "[INFO]", wrapped in its SGR colour (41, 31, 33, none) when `colour` is
/// set. Control characters in `message`
/// are written as escapes (see AppendEscaped), so the line is always one.
std::string FormatLogLine(LogLevel level, bool colour, std::string_view stamp,
                          std::string_view message);

/// Writes one line for `message`. A fatal line does not end the process:
/// the caller returns its exit status.
void Log(ConsoleLog* log, LogLevel level, std::string_view message);

}  // namespace certlift

#endif  // CERTLIFT_CONSOLE_LOG_H_
