#include "json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace certlift {
namespace {

// Every instruction set the scan can use finds the same first special byte,
// wherever it stands in runs of every length.
TEST(FindSpecialTest, EveryInstructionSetFindsTheFirstSpecialByte) {
  std::minstd_rand random(7);
  const char specials[] = {'"', '\\', '\0', '\x1F', '\x80', '\xFF'};
  for (Simd simd : {Simd::None, Simd::Sse2, Simd::Avx2}) {
    LimitSimd(simd);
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
            << "size " << size << " simd " << static_cast<int>(simd);
      }
    }
  }
  LimitSimd(Simd::Avx2);
  EXPECT_LE(SimdInUse(), Simd::Avx2);
}

}  // namespace
}  // namespace certlift
