#include "store/kept_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace certlift {
namespace {

/// `n` bytes that differ from place to place.
std::string Bytes(size_t n, size_t start) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + start * 7) % 251);
  return s;
}

std::string CopyOf(const KeptBytes& kept, uint64_t at, size_t n) {
  std::string out(n, '\0');
  kept.Copy(at, out.data(), n);
  return out;
}

TEST(KeptBytesTest, KeepsAppendsAcrossChunksAndDropsATail) {
  const size_t chunk = KeptBytes::kChunk;
  // Appends that end inside a chunk, on its end and past it; then a cut
  // inside a chunk, on its start, and to nothing.
  struct Case {
    std::vector<size_t> appends;
    uint64_t cut;
  } cases[] = {
      {{10, 20}, 15},
      {{chunk - 1, 2, 5}, chunk},
      {{chunk, chunk, 3}, chunk + 7},
      {{3 * chunk + 11}, 2 * chunk - 1},
      {{5, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    KeptBytes kept;
    std::string all;
    for (size_t n : c.appends) {
      std::string more = Bytes(n, all.size());
      kept.Append(more.data(), more.size());
      all += more;
    }
    ASSERT_EQ(all.size(), kept.size());
    EXPECT_TRUE(all == CopyOf(kept, 0, all.size()));
    if (all.size() > chunk) {  // a copy that straddles two chunks
      EXPECT_TRUE(all.substr(chunk - 3, 9) == CopyOf(kept, chunk - 3, 9));
    }
    kept.Truncate(c.cut);
    EXPECT_EQ(c.cut, kept.size());
    // What comes after the cut replaces what was dropped.
    std::string after = Bytes(chunk / 2 + 1, 99);
    kept.Append(after.data(), after.size());
    std::string expected = all.substr(0, c.cut) + after;
    ASSERT_EQ(expected.size(), kept.size());
    EXPECT_TRUE(expected == CopyOf(kept, 0, expected.size()));
    // A cut past the end changes nothing.
    kept.Truncate(kept.size() + 1);
    EXPECT_EQ(expected.size(), kept.size());
  }
}

}  // namespace
}  // namespace certlift
