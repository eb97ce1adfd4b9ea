#include "store/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "store/kernel_test.h"

namespace certlift {
namespace {

/// Each test runs once on each kernel of the string scans.
using StringScanTest = KernelTest<StringScanKernel>;

INSTANTIATE_TEST_SUITE_P(EveryKernel, StringScanTest,
                         testing::Values(InstructionSet::Plain,
                                         InstructionSet::Sse2,
                                         InstructionSet::Avx2),
                         KernelTestName);

// The scan finds the first special byte wherever it stands in runs of
// every length.
TEST_P(StringScanTest, FindSpecialFindsTheFirstSpecialByte) {
  std::minstd_rand random(7);
  const char specials[] = {'"', '\\', '\0', '\x1F', '\x80', '\xFF'};
  for (size_t size = 0; size < 200; ++size) {
    std::string text(size, 'a');
    for (char& c : text) c = static_cast<char>(0x20 + random() % 0x5F);
    for (char& c : text)
      if (c == '"' || c == '\\') c = 'x';
    for (size_t at : {size, size / 2, size > 0 ? size - 1 : 0, size_t{0}}) {
      std::string t = text;
      if (at < size) t[at] = specials[random() % sizeof(specials)];
      // A second special byte after the first changes nothing.
      if (at + 3 < size) t[at + 3] = '"';
      const char* found = FindSpecial(t.data(), t.data() + t.size());
      EXPECT_EQ(at < size ? at : size, static_cast<size_t>(found - t.data()))
          << "size " << size;
    }
  }
}

// Where a string that is only checked stops being plain: the escapes passed
// over include those that straddle the 64-byte steps, and those cut off by
// the end of the bytes.
TEST_P(StringScanTest, SkipCheckedRunStopsWhereACloserReadingIsNeeded) {
  struct Case {
    std::string text;
    size_t stop;  // where the run ends; text.size() for the end
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"plain\"", 5},
      {"\\n\\r\\t\\b\\f\\/\\\\\\\"x\"", 17},
      {"caf\xC3\xA9 \xFF\xC0 bytes outside ASCII pass\"", 33},
      {"ctl\x1F", 3},
      {"ctl\x7F\"", 4},
      {"\\u00e9 needs reading", 0},
      {"bad \\x escape", 4},
      {"ends in \\", 8},
      {"\\\\\\\\\"", 4},
  };
  for (const Case& c : cases) {
    // Each case also stands behind runs that move it across a step.
    for (size_t pad : {0, 1, 50, 62, 63, 64, 127, 200}) {
      // Exactly as long as the text, so that a sanitizer sees a read past
      // its end.
      std::string text = std::string(pad, 'a') + c.text;
      std::vector<char> t(text.begin(), text.end());
      const char* stop = SkipCheckedRun(t.data(), t.data() + t.size());
      EXPECT_EQ(pad + c.stop, static_cast<size_t>(stop - t.data()))
          << "'" << c.text << "' pad " << pad;
    }
  }
  // Line breaks escaped every few bytes, as in a base64 text broken into
  // lines, around every step boundary.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += std::string(i % 7, 'A') + "\\r\\n";
  for (size_t cut = 0; cut <= lines.size(); ++cut) {
    std::string t = lines.substr(0, cut);
    // A backslash last stops the run: its letter is beyond the end.
    size_t want = !t.empty() && t.back() == '\\' ? cut - 1 : cut;
    const char* stop = SkipCheckedRun(t.data(), t.data() + t.size());
    EXPECT_EQ(want, static_cast<size_t>(stop - t.data())) << "cut " << cut;
  }
}

// Runs of backslashes, escaped quotes and bad escapes at every offset from
// the steps' boundaries stop the run where a reading one byte at a time
// would.
TEST_P(StringScanTest, SkipCheckedRunAgreesWithAByteByByteReading) {
  auto reference = [](const std::string& t) {
    size_t i = 0;
    while (i < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"' || c < 0x20) return i;
      if (c == '\\') {
        if (i + 1 >= t.size() || SimpleEscape(t[i + 1]) == 0) return i;
        i += 2;
      } else {
        ++i;
      }
    }
    return i;
  };
  std::minstd_rand random(11);
  // Mostly plain bytes, with backslashes frequent enough to make long runs.
  const char alphabet[] = "aaaaaaaaAZ09+/\\\\\\\\\\\\nrtbfu\"x\x01\x7F\xC3";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 300, 'a');
    for (char& c : text) c = alphabet[random() % (sizeof(alphabet) - 1)];
    // Plain runs first, so that the interesting bytes meet the boundaries.
    size_t plain = random() % 140;
    for (size_t i = 0; i < plain && i < text.size(); ++i)
      if (text[i] == '"' || text[i] == '\\' || text[i] < 0x20) text[i] = 'q';
    std::vector<char> t(text.begin(), text.end());
    const char* stop = SkipCheckedRun(t.data(), t.data() + t.size());
    ASSERT_EQ(reference(text), static_cast<size_t>(stop - t.data()))
        << "round " << round;
  }
}

TEST(FieldForTest, TheExactSpellingFirstThenTheFoldedOne) {
  // Two fields whose keys differ only in case, and a third.
  const std::array<std::string_view, 3> fields = {"key", "Key", "Store"};
  struct Case {
    std::string key;
    size_t field;
  } cases[] = {
      {"key", 0},
      {"Key", 1},  // exact, though an earlier field folds to it
      {"KEY", 0},  // folded: the first that matches
      {std::string("\xE2\x84\xAA") + "ey", 0},  // the Kelvin sign for k
      {std::string("\xC5\xBF") + "tore", 2},    // the long s for s
      {"STORE", 2},
      {"keys", 3},
      {"", 3},
      {std::string(64, 'k'), 3},  // too long to keep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    KeyOut key;
    key.append(c.key.data(), c.key.size());
    EXPECT_EQ(c.field, FieldFor(key, fields));
  }
}

}  // namespace
}  // namespace certlift
