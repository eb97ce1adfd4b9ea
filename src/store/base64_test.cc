#include "store/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "store/kernel_test.h"
#include "test_support.h"

namespace certlift {
namespace {

using namespace std::string_view_literals;

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Each test runs once on each kernel of the decoder.
using Base64DecodeTest = KernelTest<Base64DecodeKernel>;

INSTANTIATE_TEST_SUITE_P(EveryKernel, Base64DecodeTest,
                         testing::Values(InstructionSet::Plain,
                                         InstructionSet::Ssse3),
                         KernelTestName);

std::string ErrorAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

TEST_P(Base64DecodeTest, DecodesValidText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"AAAA", "\0\0\0"sv},
      {"////", "\xff\xff\xff"},
      {"+/+/", "\xfb\xff\xbf"},
      {"VGhlIHF1aWNrIGJyb3duIGZveA==", "The quick brown fox"},
      // Bits left over in the last group need not be zero.
      {"QR==", "A"},
      {"QUN=", "AC"},
      // Line breaks before, inside, between and after groups.
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"\nQUJD", "ABC"},
      {"QUJD\r\n", "ABC"},
      {"Q\rU\nJ\r\nD", "ABC"},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9v\rYmFy\r\n", "foobar"},
      {"QQ\n=\r\n=\n", "A"},
      {"QUI\r\n=", "AB"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    std::string err;
    EXPECT_TRUE(Base64Decode(c.in, &out, &err)) << c.in << ": " << err;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST_P(Base64DecodeTest, ReportsOffsetOfFirstFault) {
  struct Case {
    std::string_view in;
    size_t offset;
  };
  const Case cases[] = {
      // A character outside the alphabet: its position.
      {"QU*D", 2},
      {"QUJD-", 4},
      {"QUJD QUJD", 4},
      {"QUJDQUJDQU\0D"sv, 10},
      {"QUJD\r\nQU\x80", 8},
      // "=" as a group's first or second character: its position.
      {"=QUJ", 0},
      {"Q=UJ", 1},
      {"====", 0},
      {"QUJD=", 4},
      {"QUJD\n=", 5},
      {"Q\r\n=", 3},
      // Text ending inside a group: length minus the group's characters.
      {"Q", 0},
      {"QQ", 0},
      {"QUJ", 0},
      {"QUJDRA", 4},
      {"QUJDQ\n", 5},
      {"QU\nJ", 1},
      {"\nQUJ", 1},
      {"Q\nU\nJ\n", 3},
      {"QUJD\r\nQU", 6},
      // "=" as a group's third character: the length if only line breaks
      // follow, else the position before the next other character.
      {"QQ=", 3},
      {"QQ=\n", 4},
      {"QQ=\r\n\n", 6},
      {"QQ=A", 2},
      {"QQ= ", 2},
      {"QQ=\nA", 3},
      {"QQ=\r\nQ", 4},
      // Anything but line breaks after a group closed by padding.
      {"QQ==QQ==", 4},
      {"QQ===", 4},
      {"QUI==", 4},
      {"QUI=QUJD", 4},
      {"QUI=\n=", 5},
      {"QQ==\r\nA", 6},
      {"QQ=\n=\n.", 6},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err;
    EXPECT_FALSE(Base64Decode(c.in, &out, &err)) << c.in;
    EXPECT_EQ(err, ErrorAt(c.offset)) << c.in;
  }
}

// The fast path reads many characters at once; a fault must be found at
// its exact place wherever it stands in a long run.
TEST_P(Base64DecodeTest, FindsBadCharacterAnywhere) {
  const std::string good = Base64Encode("0123456789abcdefghijklmnopqrstuvw");
  ASSERT_EQ(good.size(), 44u);
  std::string out;
  std::string err;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (c == '\r' || c == '\n' || c == '=' ||
        std::string_view(kAlphabet).find(c) != std::string_view::npos)
      continue;
    for (size_t k = 0; k < good.size(); ++k) {
      std::string in = good;
      in[k] = c;
      EXPECT_FALSE(Base64Decode(in, &out, &err)) << b << " at " << k;
      EXPECT_EQ(err, ErrorAt(k)) << b << " at " << k;
    }
  }
}

TEST_P(Base64DecodeTest, FindsMisplacedPaddingAnywhere) {
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvw";
  const std::string good = Base64Encode(bytes);
  ASSERT_EQ(good.size(), 44u);
  std::string out;
  std::string err;
  for (size_t k = 0; k + 1 < good.size(); ++k) {
    std::string in = good;
    in[k] = '=';
    EXPECT_FALSE(Base64Decode(in, &out, &err)) << k;
    // As fourth character "=" closes the group; the next character, from
    // the following group, is then the fault.
    EXPECT_EQ(err, ErrorAt(k % 4 == 3 ? k + 1 : k)) << k;
  }
  // As the very last character it is valid padding.
  std::string in = good;
  in.back() = '=';
  ASSERT_TRUE(Base64Decode(in, &out, &err)) << err;
  EXPECT_EQ(out, bytes.substr(0, bytes.size() - 1));
}

// Inserts line breaks into `text`: every `width` characters if `width` is
// not 0, else at random places, with random line lengths.
std::string BreakLines(const std::string& text, size_t width,
                       std::string_view line_end, std::mt19937* rng) {
  std::string broken;
  const std::string_view kBreaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
  for (size_t i = 0; i < text.size(); ++i) {
    if (width != 0 && i != 0 && i % width == 0) broken += line_end;
    if (width == 0 && (*rng)() % 8 == 0) broken += kBreaks[(*rng)() % 5];
    broken += text[i];
  }
  if (width != 0 || (*rng)() % 2 == 0) broken += line_end;
  return broken;
}

TEST_P(Base64DecodeTest, RoundTripsRandomBytesWithLineBreaks) {
  std::mt19937 rng(20240617);  // fixed start value: the same texts each run
  struct Layout {
    size_t width;
    std::string_view line_end;
  };
  const Layout layouts[] = {{0, ""},   {0, "\n"},  {64, "\n"},  {76, "\r\n"},
                            {4, "\n"}, {63, "\n"}, {66, "\r\n"}};
  std::string out;
  std::string err;
  for (size_t len = 0; len < 400; len += (len < 64 ? 1 : 7)) {
    for (const Layout& layout : layouts) {
      std::string bytes(len, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      const std::string in =
          BreakLines(Base64Encode(bytes), layout.width, layout.line_end, &rng);
      ASSERT_TRUE(Base64Decode(in, &out, &err)) << in << ": " << err;
      ASSERT_EQ(out, bytes) << in;
    }
  }
}

TEST_P(Base64DecodeTest, LinesOfChangingLengthDecode) {
  // Lines of one length, then longer and shorter ones.
  std::mt19937 rng(7);  // fixed start value
  std::string bytes(3000, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  const std::string flat = Base64Encode(bytes);
  std::string in;
  const size_t widths[] = {64, 64, 64, 76, 76, 8, 64, 100, 4, 64, 32, 64};
  size_t i = 0;
  for (size_t k = 0; i < flat.size(); ++k) {
    in.append(flat, i, widths[k % std::size(widths)]);
    in += k % 3 == 0 ? "\r\n" : "\n";
    i += widths[k % std::size(widths)];
  }
  std::string out;
  std::string err;
  ASSERT_TRUE(Base64Decode(in, &out, &err)) << err;
  EXPECT_EQ(out, bytes);
}

TEST_P(Base64DecodeTest, ReplacesOutputInItsOwnBuffer) {
  std::string out(4096, 'x');
  const char* buffer = out.data();
  std::string err;
  ASSERT_TRUE(Base64Decode(Base64Encode(std::string(1500, 'a')), &out, &err));
  EXPECT_EQ(out, std::string(1500, 'a'));
  EXPECT_EQ(out.data(), buffer);
  ASSERT_TRUE(Base64Decode("", &out, &err));
  EXPECT_EQ(out, "");
  EXPECT_EQ(out.data(), buffer);
  EXPECT_GE(out.capacity(), 4096u);
}

}  // namespace
}  // namespace certlift
