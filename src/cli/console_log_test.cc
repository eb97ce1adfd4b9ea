#include "cli/console_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace certlift {
namespace {

TEST(ConsoleLogTest, FormatsTagStampAndMessage) {
  struct Case {
    LogLevel level;
    bool colour;
    const char* line;
  } cases[] = {
      {LogLevel::Fatal, false, "[FTAL] 2026/01/02 03:04 it broke\n"},
      {LogLevel::Error, false, "[ERRO] 2026/01/02 03:04 it broke\n"},
      {LogLevel::Fatal, true,
       "\x1b[41m[FTAL]\x1b[0m 2026/01/02 03:04 it broke\n"},
      {LogLevel::Error, true,
       "\x1b[31m[ERRO]\x1b[0m 2026/01/02 03:04 it broke\n"},
      {LogLevel::Warn, false, "[WARN] 2026/01/02 03:04 it broke\n"},
      {LogLevel::Warn, true,
       "\x1b[33m[WARN]\x1b[0m 2026/01/02 03:04 it broke\n"},
      {LogLevel::Info, false, "[INFO] 2026/01/02 03:04 it broke\n"},
      {LogLevel::Info, true, "[INFO] 2026/01/02 03:04 it broke\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.line,
              FormatLogLine(c.level, c.colour, "2026/01/02 03:04", "it broke"));
}

TEST(ConsoleLogTest, TheWatchersVoiceWritesFatalLinesAsErrors) {
  ConsoleLog log;
  std::string got;
  log.write = [&](std::string_view line) { got += line; };
  log.clock = [] { return std::string("2026/01/02 03:04"); };
  Log(&log, LogLevel::Fatal, "a");
  log.fatal_as_error = true;
  Log(&log, LogLevel::Fatal, "b");
  Log(&log, LogLevel::Info, "c");
  EXPECT_EQ(
      "[FTAL] 2026/01/02 03:04 a\n[ERRO] 2026/01/02 03:04 b\n"
      "[INFO] 2026/01/02 03:04 c\n",
      got);
}

TEST(ConsoleLogTest, TheWatchersVoiceTellsARepeatedFailureOnce) {
  ConsoleLog log;
  std::string got;
  log.write = [&](std::string_view line) { got += line; };
  log.clock = [] { return std::string("2026/01/02 03:04"); };
  log.fatal_as_error = true;
  for (const char* message :
       {"refused", "refused", "other", "other", "refused"})
    Log(&log, LogLevel::Fatal, message);
  Log(&log, LogLevel::Info, "exported");  // news between two failures
  Log(&log, LogLevel::Fatal, "refused");
  Log(&log, LogLevel::Error, "refused");  // only failures that end runs
  Log(&log, LogLevel::Error, "refused");
  EXPECT_EQ(
      "[ERRO] 2026/01/02 03:04 refused\n[ERRO] 2026/01/02 03:04 other\n"
      "[ERRO] 2026/01/02 03:04 refused\n[INFO] 2026/01/02 03:04 exported\n"
      "[ERRO] 2026/01/02 03:04 refused\n[ERRO] 2026/01/02 03:04 refused\n"
      "[ERRO] 2026/01/02 03:04 refused\n",
      got);
}

TEST(ConsoleLogTest, ControlCharactersInMessagesAreEscaped) {
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      // A name that would forge a second line and hide the rest of it.
      {"refused file name 'x/\n[FTAL] 2026/12/15 04:05 Unable to read file "
       "'acme.json'\x1b[8m.crt'",
       R"(refused file name 'x/\n[FTAL] 2026/12/15 04:05 Unable to read file )"
       R"('acme.json'\x1b[8m.crt')"},
      {std::string("\0\a\b\t\v\f\r\x1f\x7f", 9), R"(\x00\a\b\t\v\f\r\x1f\x7f)"},
      {"\xc2\x85|\xc2\x9b|\xc2\x80", R"(\u0085|\u009b|\u0080)"},
      // Quotes, backslashes, other non-ASCII text, U+FFFD and stray bytes
      // stay as they are.
      {"open C:\\a \"b\".crt: b\xc3\xbc \xef\xbf\xbd \xc2\xa0 \xc2",
       "open C:\\a \"b\".crt: b\xc3\xbc \xef\xbf\xbd \xc2\xa0 \xc2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        "[ERRO] 2026/01/02 03:04 " + c.shown + "\n",
        FormatLogLine(LogLevel::Error, false, "2026/01/02 03:04", c.message));
}

TEST(ConsoleLogTest, StrayBytesOfTheSecondControlBlockAreEscaped) {
  // A byte from 0x80 to 0x9f outside a UTF-8 sequence is a control
  // character to a terminal that reads eight bits (0x9b opens a command);
  // inside a well-formed sequence it is part of a character.
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"a\x9b"
       "31mb",
       R"(a\x9b31mb)"},
      {"\x85", R"(\x85)"},
      {"\x80\x9f", R"(\x80\x9f)"},
      {"caf\xc3\xa9 \x9b"
       "2J caf\xc3\xa9",
       "caf\xc3\xa9 \\x9b2J caf\xc3\xa9"},
      // Cut short, or with a second byte out of its lead's range: the lead
      // stays as it is, the C1 bytes after it do not.
      {"\xe2\x82 \x9b", "\xe2\\x82 \\x9b"},
      {"\xe0\x9b", "\xe0\\x9b"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
      {"\xc2\xc2\x85", "\xc2\\u0085"},
      // Well formed, with bytes of that range as continuation bytes.
      {"\xe2\x82\xac \xc4\x80 \xf0\x9f\x98\x85 \xe2\x80\x9c",
       "\xe2\x82\xac \xc4\x80 \xf0\x9f\x98\x85 \xe2\x80\x9c"},
      // U+0080 to U+009F encoded as UTF-8.
      {"\xc2\x9b|\xc2\x85", R"(\u009b|\u0085)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        "[ERRO] 2026/01/02 03:04 " + c.shown + "\n",
        FormatLogLine(LogLevel::Error, false, "2026/01/02 03:04", c.message));
}

TEST(ConsoleLogTest, LocalTimeStampIsYearMonthDayHourMinute) {
  std::smatch m;
  std::string stamp = LocalTimeStamp();
  ASSERT_TRUE(std::regex_match(
      stamp, m, std::regex(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d))")))
      << stamp;
  EXPECT_GE(std::stoi(m[1]), 2024);
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_LE(std::stoi(m[4]), 23);
  EXPECT_LE(std::stoi(m[5]), 59);
}

TEST(ConsoleLogTest, ConcurrentLinesStayWhole) {
  CapturedLog captured;
  // Each line reaches the sink in one piece, and the sink is called under
  // the logger's lock: a sink that is not thread-safe must not be torn.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&captured, t] {
      for (int i = 0; i < 500; ++i)
        Log(&captured.log, LogLevel::Error,
            "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(2000u, captured.lines.size());
  for (const std::string& line : captured.lines)
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[ERRO\] 2026/12/15 04:05 thread \d line \d+\n)")))
        << line;
}

}  // namespace
}  // namespace certlift
