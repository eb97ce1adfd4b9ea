// Throughput of ChecksumOf on a store-sized range and on entry-sized
// blocks, once per instruction set the checksum's kernels may use. The
// machine's load shifts single figures; compare sets from one run, e.g.
// with --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "platform/cpu_features.h"
#include "processor_model.h"
#include "store/checksum.h"

namespace {

using certlift::InstructionSet;

/// `size` pseudo-random bytes, the same every run.
const std::string& Bytes(size_t size) {
  static std::string bytes;
  if (bytes.size() < size) {
    std::mt19937_64 rng(99);
    bytes.resize(size);
    for (char& b : bytes) b = static_cast<char>(rng());
  }
  return bytes;
}

/// Sums `state.range(1)` bytes in blocks of `state.range(0)` bytes, with
/// the kernels kept to the instruction set `state.range(2)`.
void BM_ChecksumOf(benchmark::State& state) {
  const auto set = static_cast<InstructionSet>(state.range(2));
  if (!certlift::CpuSupports(set)) {
    state.SkipWithError("no such instruction set here");
    return;
  }
  certlift::LimitInstructionSets(set);
  const size_t block = static_cast<size_t>(state.range(0));
  const size_t total = static_cast<size_t>(state.range(1));
  std::string_view all(Bytes(total).data(), total);
  for (auto _ : state) {
    uint64_t x = 0;
    for (size_t at = 0; at + block <= total; at += block)
      x ^= certlift::ChecksumOf(all.substr(at, block));
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(total / block * block));
  state.SetLabel(certlift::InstructionSetName(set));
  certlift::LimitInstructionSets(InstructionSet::Avx2);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (InstructionSet set : certlift::kInstructionSets) {
    const int64_t s = static_cast<int64_t>(set);
    b->Args({int64_t{100} << 20, int64_t{100} << 20, s});  // one 100 MB range
    b->Args({int64_t{256} << 10, int64_t{1} << 20, s});    // read pieces
    b->Args({2048, int64_t{1} << 20, s});                  // 2 KB blocks
    b->Args({256, int64_t{256} << 10, s});                 // small blocks
  }
}
BENCHMARK(BM_ChecksumOf)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("processor", ProcessorModel());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
