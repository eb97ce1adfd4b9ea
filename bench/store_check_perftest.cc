// Speed of the checking pass, the block checksum and the entry readers on a
// generated store of realistic entries, against simdjson's DOM parse of the
// same bytes (see acme_perftest).
//
// The store has 20,000 entries unless CERTLIFT_PERF_ENTRIES says otherwise.

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "store/checksum.h"
#include "store/entry_reader.h"
#include "store/store_check.h"
#include "store_generator.h"

namespace {

const std::string& Store() { return certlift::PerfStore(CERTLIFT_BENCH_POOL); }

/// The store in 1 MiB pieces, as the run reads it.
std::vector<std::string_view> Pieces() {
  std::string_view store = Store();
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < store.size(); at += 1 << 20)
    pieces.push_back(store.substr(at, 1 << 20));
  return pieces;
}

void Check(benchmark::State& state, std::string_view filter,
           bool indexed = true) {
  std::vector<std::string_view> pieces = Pieces();
  certlift::CheckOptions options;
  options.index = indexed;
  options.filter = filter;
  certlift::StoreIndex index;
  std::string err;
  for (auto _ : state) {
    if (certlift::CheckStorePieces(pieces, options, &index, &err) !=
        certlift::CheckResult::Valid) {
      state.SkipWithError(err.c_str());
      return;
    }
    benchmark::DoNotOptimize(index);
  }
  state.counters["blocks"] = static_cast<double>(index.blocks.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Store().size()));
}

void BM_CheckStore(benchmark::State& state) { Check(state, ""); }
BENCHMARK(BM_CheckStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk alone, without the block index: what the index costs is the
// difference to BM_CheckStore.
void BM_CheckStoreWithoutIndex(benchmark::State& state) {
  Check(state, "", false);
}
BENCHMARK(BM_CheckStoreWithoutIndex)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// About 1 % of the generated names hold "77.".
void BM_CheckStoreFiltered(benchmark::State& state) { Check(state, "77."); }
BENCHMARK(BM_CheckStoreFiltered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Checksum(benchmark::State& state) {
  const std::string& store = Store();
  for (auto _ : state) benchmark::DoNotOptimize(certlift::ChecksumOf(store));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(store.size()));
}
BENCHMARK(BM_Checksum)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every block read back into entries, as the workers do between them.
void BM_ReadEntries(benchmark::State& state) {
  const std::string& store = Store();
  certlift::StoreIndex index;
  certlift::CheckOptions options;
  options.index = true;
  std::string err;
  if (certlift::CheckStorePieces({store}, options, &index, &err) !=
      certlift::CheckResult::Valid) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::deque<std::string> arena;
  certlift::Certificate entry;
  for (auto _ : state) {
    for (const certlift::EntryBlock& b : index.blocks) {
      certlift::ClearTexts(&arena);
      certlift::EntryReader reader(
          std::string_view(store).substr(b.offset, b.size), &arena);
      for (size_t i = 0; i < b.count; ++i) {
        if (!reader.Next(&entry)) {
          state.SkipWithError("an entry did not read back");
          return;
        }
        benchmark::DoNotOptimize(entry);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(store.size()));
}
BENCHMARK(BM_ReadEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
