// Which instruction sets the processor offers to the kernels that scan and
// decode bytes, found once, and the one switch that keeps every kernel to a
// narrower set.
//
// A kernel family (the string scans, the base64 decoder) has one kernel per
// instruction set it is written for and one dispatch point: a table that
// gives, for each instruction set UsableInstructionSet() may return, the
// widest of its kernels that the set can run.
#ifndef CERTLIFT_CPU_FEATURES_H_
#define CERTLIFT_CPU_FEATURES_H_

#include <stdint.h>

#include <atomic>

// Kernels for x86 instruction sets are built where the compiler can build a
// function for a set wider than the program's own (GCC and Clang for x86-64,
// MinGW's included); elsewhere only the plain kernels exist.
#if defined(__x86_64__) && defined(__GNUC__)
#define CERTLIFT_X86_KERNELS 1
#else
#define CERTLIFT_X86_KERNELS 0
#endif

namespace certlift {

/// Instruction sets kernels are written for, narrowest first; each one
/// holds those before it.
enum class InstructionSet : uint8_t { Plain, Sse2, Ssse3, Avx2 };

/// Every InstructionSet, narrowest first.
inline constexpr InstructionSet kInstructionSets[] = {
    InstructionSet::Plain, InstructionSet::Sse2, InstructionSet::Ssse3,
    InstructionSet::Avx2};

/// The number of InstructionSet values, for dispatch tables.
inline constexpr int kInstructionSetCount =
    static_cast<int>(sizeof(kInstructionSets) / sizeof(kInstructionSets[0]));

/// "plain", "SSE2", "SSSE3" or "AVX2".
const char* InstructionSetName(InstructionSet set);

/// Whether kernels for `set` are built into this program and both the
/// processor and the system run them (AVX2 needs the system to save the
/// wide registers). Found on the first call.
bool CpuSupports(InstructionSet set);

/// Keeps every kernel to `widest` and narrower from now on; a set the
/// processor lacks leaves the widest it has below that. Tests and fuzz
/// targets take each kernel this way; the program never calls it.
void LimitInstructionSets(InstructionSet widest);

namespace cpu_features_internal {
/// UsableInstructionSet's answer, or kUnknown before the first question.
inline constexpr uint8_t kUnknown = 0xFF;
extern std::atomic<uint8_t> usable;
/// Asks the processor and keeps the answer.
InstructionSet FindUsable();
}  // namespace cpu_features_internal

/// The widest instruction set that kernels may use now: the widest that
/// CpuSupports, up to the limit. Inline, as every scan asks it.
inline InstructionSet UsableInstructionSet() {
  uint8_t set = cpu_features_internal::usable.load(std::memory_order_relaxed);
  if (set == cpu_features_internal::kUnknown) [[unlikely]]
    return cpu_features_internal::FindUsable();
  return static_cast<InstructionSet>(set);
}

}  // namespace certlift

#endif  // CERTLIFT_CPU_FEATURES_H_
