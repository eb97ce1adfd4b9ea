// A fixture for suites that run every test once per kernel of a family:
// the kernels are kept to the instruction set the test is instantiated
// with, and the test is skipped, saying why, where the processor lacks it.
#ifndef CERTLIFT_KERNEL_TEST_H_
#define CERTLIFT_KERNEL_TEST_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/cpu_features.h"

namespace certlift {

/// `Kernel` is the family's dispatch point: the instruction set whose
/// kernel runs now. The test fails if it is not the one asked for.
template <InstructionSet (*Kernel)()>
class KernelTest : public testing::TestWithParam<InstructionSet> {
 protected:
  void SetUp() override {
    const InstructionSet set = GetParam();
    if (!CpuSupports(set))
      GTEST_SKIP() << "this processor or build has no "
                   << InstructionSetName(set) << " to test";
    LimitInstructionSets(set);
    ASSERT_EQ(InstructionSetName(set),
              std::string(InstructionSetName(Kernel())))
        << "the kernel asked for is not the one that runs";
  }
  void TearDown() override { LimitInstructionSets(InstructionSet::Avx2); }
};

/// How a failed test names its instruction set.
inline void PrintTo(InstructionSet set, std::ostream* os) {
  *os << InstructionSetName(set);
}

/// The instruction set's name, as the name of an instantiated test.
inline std::string KernelTestName(
    const testing::TestParamInfo<InstructionSet>& info) {
  return InstructionSetName(info.param);
}

}  // namespace certlift

#endif  // CERTLIFT_KERNEL_TEST_H_
