/*
 * Checks the instruction-set detection against itself and against the processor flags Linux lists.
 * The first test finds the widest supported set, then expects each limit to yield the narrower of
 * the two. The limit is shared by the whole process, so that test ends by lifting it.
 */
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace certlift {
namespace {

// Every limit gives the widest supported set at or below it, and the
// supported sets are the narrowest ones, up to some set.
TEST(CpuFeaturesTest, TheLimitKeepsKernelsToTheWidestSupportedSetBelowIt) {
  EXPECT_TRUE(CpuSupports(InstructionSet::Plain));
  InstructionSet widest = InstructionSet::Plain;
  // Turns false at the first unsupported set; a supported one after that would be a gap in the
  // order.
  bool narrower_supported = true;
  for (InstructionSet set : kInstructionSets) {
    if (!CpuSupports(set)) {
      narrower_supported = false;
      continue;
    }
    EXPECT_TRUE(narrower_supported)
        << InstructionSetName(set) << " without a set narrower than it";
    widest = set;
  }
  for (InstructionSet limit : kInstructionSets) {
    LimitInstructionSets(limit);
    EXPECT_EQ(std::min(widest, limit), UsableInstructionSet())
        << "limit " << InstructionSetName(limit);
  }
  LimitInstructionSets(InstructionSet::Avx2);
  EXPECT_EQ(widest, UsableInstructionSet());
}

// What the processor offers, as the system lists it.
TEST(CpuFeaturesTest, AgreesWithTheFlagsTheSystemLists) {
#if !CERTLIFT_X86_KERNELS
  for (InstructionSet set : kInstructionSets)
    EXPECT_EQ(set == InstructionSet::Plain, CpuSupports(set));
#else
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "the system lists no processor flags";
  std::string line;
  std::string flags;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) {
      // The added space lets the last flag match too, as the search wants a space on both sides
      // and so finds whole names only.
      flags = line.substr(line.find(':') + 1) + " ";
      break;
    }
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  auto listed = [&](const char* flag) {
    return flags.find(" " + std::string(flag) + " ") != std::string::npos;
  };
  EXPECT_TRUE(listed("sse2"));
  EXPECT_TRUE(CpuSupports(InstructionSet::Sse2));
  EXPECT_EQ(listed("ssse3"), CpuSupports(InstructionSet::Ssse3));
  // Detection stops at SSE2 when SSSE3 is absent, so AVX2 counts only with both flags.
  EXPECT_EQ(listed("ssse3") && listed("avx2"),
            CpuSupports(InstructionSet::Avx2));
#endif
}

}  // namespace
}  // namespace certlift
