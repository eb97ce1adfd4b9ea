#include "console_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "platform.h"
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
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.line,
              FormatLogLine(c.level, c.colour, "2026/01/02 03:04", "it broke"));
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
