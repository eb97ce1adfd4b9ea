#include "store/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace certlift {
namespace {

TEST(ChecksumTest, KnownValues) {
  // Published values of XXH64 started from zero, with and without whole
  // 32-byte stripes.
  struct Case {
    std::string bytes;
    uint64_t value;
  } cases[] = {
      {"", 0xEF46DB3751D8E999u},
      {"a", 0xD24EC4F1A98C6E5Bu},
      {"abc", 0x44BC2CF5AD770999u},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.value, ChecksumOf(c.bytes)) << c.bytes;
}

TEST(ChecksumTest, SameBytesGiveTheSameValueHoweverCut) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 + i / 7);
  for (size_t size : {size_t{0}, size_t{7}, size_t{31}, size_t{32}, size_t{33},
                      size_t{64}, size_t{100}, size_t{300}}) {
    std::string_view whole(bytes.data(), size);
    uint64_t expected = ChecksumOf(whole);
    for (size_t step : {size_t{1}, size_t{5}, size_t{16}, size_t{31},
                        size_t{33}, size_t{64}}) {
      Checksum sum;
      for (size_t at = 0; at < size; at += step)
        sum.Add(whole.substr(at, step));
      EXPECT_EQ(expected, sum.Value()) << size << " in steps of " << step;
    }
  }
}

TEST(ChecksumTest, EveryChangedByteChangesTheValue) {
  std::string bytes(200, 'Q');
  uint64_t original = ChecksumOf(bytes);
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = 'R';
    EXPECT_NE(original, ChecksumOf(changed)) << at;
  }
  EXPECT_NE(original, ChecksumOf(bytes + '\0'));
  Checksum sum;
  sum.Add("xyz", 3);
  sum.Reset();
  sum.Add(bytes);
  EXPECT_EQ(original, sum.Value());
}

}  // namespace
}  // namespace certlift
