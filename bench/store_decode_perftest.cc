// Decoding time of DecodeStore against simdjson's DOM parse of the same
// bytes, on a generated store of realistic entries.
//
// The store has 20,000 entries unless CERTLIFT_PERF_ENTRIES says otherwise.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <deque>
#include <string>

#include "store_decode.h"
#include "store_generator.h"

namespace {

const std::string& Store() { return certlift::PerfStore(CERTLIFT_BENCH_POOL); }

// The whole decode as the run does it: a fresh record filled and dropped.
void BM_DecodeStore(benchmark::State& state) {
  const std::string& store = Store();
  std::string err;
  size_t entries = 0;
  for (auto _ : state) {
    certlift::ACME acme;
    std::deque<std::string> arena;
    if (!certlift::DecodeStore(store, &acme, &arena, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    entries = acme.Myresolver.Certificates.size();
    benchmark::DoNotOptimize(acme);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(store.size()));
}
BENCHMARK(BM_DecodeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// simdjson's DOM parse with a parser reused across iterations, as simdjson
// advises; the padded copy of the input is made before timing.
void BM_SimdjsonDom(benchmark::State& state) {
  const simdjson::padded_string padded(Store());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    if (error) {
      state.SkipWithError(simdjson::error_message(error));
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(padded.size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
