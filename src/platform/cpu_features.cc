#include "platform/cpu_features.h"

#include <algorithm>
#include <atomic>

namespace certlift {

namespace {

/// The widest instruction set this processor and system run, asked of the
/// processor (cpuid, and xgetbv for the registers the system saves) by the
/// compiler's runtime.
InstructionSet Detect() {
#if CERTLIFT_X86_KERNELS
  __builtin_cpu_init();
  // SSE2 is part of x86-64; every wider set here holds the narrower ones.
  if (!__builtin_cpu_supports("ssse3")) return InstructionSet::Sse2;
  if (!__builtin_cpu_supports("avx2")) return InstructionSet::Ssse3;
  return InstructionSet::Avx2;
#else
  return InstructionSet::Plain;
#endif
}

InstructionSet WidestSupported() {
  static const InstructionSet widest = Detect();
  return widest;
}

}  // namespace

namespace cpu_features_internal {

// Constant: a kernel that runs before any other initialisation finds it.
constinit std::atomic<uint8_t> usable{kUnknown};

InstructionSet FindUsable() {
  uint8_t unknown = kUnknown;
  usable.compare_exchange_strong(unknown,
                                 static_cast<uint8_t>(WidestSupported()),
                                 std::memory_order_relaxed);
  return static_cast<InstructionSet>(usable.load(std::memory_order_relaxed));
}

}  // namespace cpu_features_internal

const char* InstructionSetName(InstructionSet set) {
  switch (set) {
    case InstructionSet::Plain:
      return "plain";
    case InstructionSet::Sse2:
      return "SSE2";
    case InstructionSet::Ssse3:
      return "SSSE3";
    case InstructionSet::Avx2:
      return "AVX2";
  }
  return "unknown";
}

bool CpuSupports(InstructionSet set) { return set <= WidestSupported(); }

void LimitInstructionSets(InstructionSet widest) {
  cpu_features_internal::usable.store(
      static_cast<uint8_t>(std::min(WidestSupported(), widest)),
      std::memory_order_relaxed);
}

}  // namespace certlift
