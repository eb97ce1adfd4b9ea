/*
 * Builds log lines and hands them to a sink. InitConsoleLog sets colour, sink and clock; Log then
 * takes the lock, applies the fatal_as_error rule, has FormatLogLine build the text and passes it
 * on. Where write or clock is unset, standard output or the local time steps in.
 */
#include "cli/console_log.h"

#include "cli/escape.h"
#include "platform/platform.h"

namespace certlift {

void InitConsoleLog(ConsoleLog* log) {
  log->colour = SetUpConsole();
  log->write = WriteToStdout;
  log->clock = LocalTimeStamp;
}

std::string FormatLogLine(LogLevel level, bool colour, std::string_view stamp,
                          std::string_view message) {
  struct Tag {
    const char* text;
    const char* sgr;
  };
  static constexpr Tag kTags[] = {{"[FTAL]", "\x1b[41m"},
                                  {"[ERRO]", "\x1b[31m"},
                                  {"[WARN]", "\x1b[33m"},
                                  {"[INFO]", nullptr}};
  // The level is the index, so the rows must keep the order of LogLevel.
  const Tag& tag = kTags[static_cast<int>(level)];
  std::string line;
  line.reserve(message.size() + 40);
  if (colour && tag.sgr) line += tag.sgr;
  line += tag.text;
  if (colour && tag.sgr) line += "\x1b[0m";
  line += ' ';
  line += stamp;
  line += ' ';
  // Messages carry names from the store and the command line; escaped,
  // none of them can end the line early or send the terminal a command.
  AppendEscaped(message, false, &line);
  line += '\n';
  return line;
}

void Log(ConsoleLog* log, LogLevel level, std::string_view message) {
  // Held until the sink returns, which keeps last_fatal in step with the output; a sink or clock
  // that called Log on this logger would lock the mutex twice.
  std::lock_guard<std::mutex> hold(log->lock);
  std::string stamp = log->clock ? log->clock() : LocalTimeStamp();
  if (log->fatal_as_error) {
    if (level == LogLevel::Fatal && message == log->last_fatal) return;
    log->last_fatal = level == LogLevel::Fatal ? message : "";
    if (level == LogLevel::Fatal) level = LogLevel::Error;
  }
  std::string line = FormatLogLine(level, log->colour, stamp, message);
  if (log->write)
    log->write(line);
  else
    WriteToStdout(line);
}

}  // namespace certlift
