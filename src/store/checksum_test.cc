#include "store/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/kernel_test.h"

namespace certlift {
namespace {

/// `size` pseudo-random bytes, the same every run.
std::string RandomBytes(size_t size, uint32_t start = 7) {
  std::mt19937 rng(start);  // fixed start value: the same bytes each run
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

/// The checksum of `bytes` added in pieces of the sizes in `cuts`, taken
/// in turn and over again.
uint64_t ValueInPieces(std::string_view bytes,
                       const std::vector<size_t>& cuts) {
  Checksum sum;
  sum.Add("stale", 5);
  sum.Reset();
  for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
    std::string_view piece = bytes.substr(at, cuts[i % cuts.size()]);
    sum.Add(piece);
    at += piece.size();
  }
  return sum.Value();
}

using ChecksumTest = KernelTest<ChecksumKernel>;

INSTANTIATE_TEST_SUITE_P(EveryKernel, ChecksumTest,
                         testing::Values(InstructionSet::Plain,
                                         InstructionSet::Sse2,
                                         InstructionSet::Avx2),
                         KernelTestName);

TEST_P(ChecksumTest, EqualsThePlainKernelHoweverTheBytesAreCut) {
  // Around stripes (64 bytes) and blocks of 16 stripes, from an odd
  // address so that no load is aligned.
  const size_t sizes[] = {0,    1,    7,    8,    63,   64,    65,    127,
                          128,  200,  1023, 1024, 1025, 1087,  2047,  2048,
                          2049, 3000, 4096, 5000, 9999, 70000, 300001};
  const std::vector<size_t> cuts[] = {{size_t{1} << 30},
                                      {1},
                                      {63},
                                      {64},
                                      {65},
                                      {1023},
                                      {1024},
                                      {1025},
                                      {0, 1, 63, 64, 65, 1023, 1024, 0, 7},
                                      {3000, 1, 2},
                                      {100, 28, 1}};
  const std::string storage = RandomBytes(300002);
  const std::string_view bytes = std::string_view(storage).substr(1);

  std::vector<uint64_t> plain;
  LimitInstructionSets(InstructionSet::Plain);
  for (size_t size : sizes) plain.push_back(ChecksumOf(bytes.substr(0, size)));
  LimitInstructionSets(GetParam());
  ASSERT_EQ(GetParam(), ChecksumKernel());

  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string_view whole = bytes.substr(0, sizes[i]);
    EXPECT_EQ(plain[i], ChecksumOf(whole)) << sizes[i] << " bytes";
    for (const std::vector<size_t>& cut : cuts)
      EXPECT_EQ(plain[i], ValueInPieces(whole, cut))
          << sizes[i] << " bytes in pieces of " << testing::PrintToString(cut);
  }
}

TEST_P(ChecksumTest, EveryFlippedBitGivesItsOwnValue) {
  // Every bit of short inputs and of both ends of long ones, one bit of
  // every byte between; each flip, and a zero byte added at the end, gives
  // a value of its own.
  const size_t sizes[] = {1,   2,   7,    8,    15,   16,   31,   32,   33,
                          63,  64,  65,   100,  127,  128,  129,  255,  256,
                          511, 960, 1023, 1024, 1025, 2047, 2049, 4095, 5000};
  for (bool zeros : {false, true}) {
    for (size_t size : sizes) {
      std::string bytes = zeros ? std::string(size, '\0') : RandomBytes(size);
      std::unordered_set<uint64_t> seen = {ChecksumOf(bytes)};
      size_t tries = 1;
      auto flip = [&](size_t at, int bit) {
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
        ++tries;
        EXPECT_TRUE(seen.insert(ChecksumOf(bytes)).second)
            << size << " bytes, zeros " << zeros << ", bit " << bit
            << " of byte " << at;
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      };
      for (size_t at = 0; at < size; ++at) {
        if (at < 130 || size - at <= 130) {
          for (int bit = 0; bit < 8; ++bit) flip(at, bit);
        } else {
          flip(at, static_cast<int>(at % 8));
        }
      }
      EXPECT_TRUE(seen.insert(ChecksumOf(bytes + '\0')).second) << size;
      EXPECT_EQ(tries + 1, seen.size());
    }
  }
}

TEST(ChecksumValuesTest, SimilarInputsNeverShareAValue) {
  std::vector<std::string> inputs;
  // Entry-like texts that differ in a counter.
  for (int i = 0; i < 100000; ++i)
    inputs.push_back("{\"domain\":{\"main\":\"host-" + std::to_string(i) +
                     ".example.org\"},\"certificate\":\"MIIB\",\"key\":\"\"}");
  // A counter as eight binary bytes, in a stripe of other bytes.
  for (uint64_t i = 0; i < 100000; ++i) {
    std::string bytes(64, '\xAA');
    for (int k = 0; k < 8; ++k) bytes[24 + k] = static_cast<char>(i >> (8 * k));
    inputs.push_back(bytes);
  }
  // Zeros of every length, and one text followed by more and more zeros.
  const std::string text = RandomBytes(1000, 11);
  for (size_t n = 0; n <= 5000; ++n) {
    inputs.push_back(std::string(n, '\0'));
    inputs.push_back(text + std::string(n, '\0'));
  }
  std::unordered_set<uint64_t> values;
  for (const std::string& input : inputs) values.insert(ChecksumOf(input));
  EXPECT_EQ(inputs.size(), values.size());
}

TEST(ChecksumValuesTest, KnownValues) {
  // The function's values on any host, whatever its byte order or
  // instruction sets: one partial stripe, none, and blocks plus a tail.
  std::string counted(3000, '\0');
  for (size_t i = 0; i < counted.size(); ++i)
    counted[i] = static_cast<char>(i * 7);
  EXPECT_EQ(5567397547726293044u, ChecksumOf(""));
  EXPECT_EQ(8273496258154029870u, ChecksumOf("abc"));
  EXPECT_EQ(1742069622187657394u, ChecksumOf(counted));
}

}  // namespace
}  // namespace certlift
