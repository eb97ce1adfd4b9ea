/*
 * Checks the Windows text conversions, system error texts and the console colour rule with fixed
 * inputs; no console is needed, as the colour rule takes plain values.
 */
#include "platform/win32_util.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace certlift {
namespace {

TEST(Win32UtilTest, TextCrossesToUtf16AndBack) {
  // ASCII, two-, three- and four-byte sequences.
  const std::string utf8 =
      "a\xC3\xBC\xD0\xBA\xE2\x82\xAC\xF0\x9F\x94\x92";  // aüк€🔒
  // With Windows' 16-bit wchar_t the last character is a surrogate pair, so these five characters
  // take six units.
  const std::wstring wide = L"a\u00FC\u043A\u20AC\U0001F512";
  EXPECT_EQ(wide, WideFromUtf8(utf8));
  EXPECT_EQ(utf8, Utf8FromWide(wide));
  EXPECT_EQ(L"", WideFromUtf8(""));
  // The literal is split because a hex escape would take in the following "b" as another digit.
  EXPECT_EQ(L"a\uFFFDb", WideFromUtf8("a\xFF"
                                      "b"));
}

TEST(Win32UtilTest, SystemErrorTextHasNoTrailingNoise) {
  for (DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                      ERROR_DISK_FULL, ERROR_INVALID_NAME}) {
    std::string text = SystemErrorText(error);
    // Stops the test here, since back() below is undefined on an empty string.
    ASSERT_FALSE(text.empty()) << error;
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
    EXPECT_NE('.', text.back()) << text;
    EXPECT_NE(' ', text.back()) << text;
  }
  // One fixed text for every code would pass the loop above, but not this.
  EXPECT_NE(SystemErrorText(ERROR_FILE_NOT_FOUND),
            SystemErrorText(ERROR_ACCESS_DENIED));
}

TEST(Win32UtilTest, ColourNeedsAConsoleAndWindows10Build10586) {
  // Build 10586 under major version 6 must still fail: the build counts only once the major
  // version is high enough.
  struct Case {
    bool readable;
    unsigned long major, build;
    bool colour;
  } cases[] = {
      {true, 10, 10586, true},   {true, 10, 22631, true},
      {true, 11, 26100, true},   {true, 10, 10240, false},
      {true, 6, 9600, false},    {true, 6, 10586, false},
      {false, 10, 19045, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.colour, ConsoleShowsColour(c.readable, c.major, c.build))
        << c.readable << " " << c.major << "." << c.build;
}

}  // namespace
}  // namespace certlift
