// Builds realistic stores of any size from the material in bench/pool/,
// and the unusual but valid stores that a reader must also cope with.
#ifndef CERTLIFT_BENCH_STORE_GENERATOR_H_
#define CERTLIFT_BENCH_STORE_GENERATOR_H_

#include <cstdint>
#include <string>

namespace certlift {

struct StoreShape {
  /// Number of certificate entries.
  size_t entries = 20000;
  /// The random state's start value; equal values give equal stores.
  uint64_t start = 1;
  /// One base64 text in this many is broken into lines (as JSON escapes);
  /// 1 breaks every text, 0 none.
  unsigned broken_one_in = 4;
  /// One main name in this many (0: none) holds the label `kPickedLabel`
  /// before its zone, so that `-domain` can select about that share of the
  /// entries; the other entries are the same as without it.
  unsigned picked_one_in = 100;
  /// One entry in this many (0: none) is renewed: its certificate chain
  /// and key are other material of the pool than with 0, while every
  /// other byte of the store stays the same, so that a store generated
  /// with and without it from one start value are the store before and
  /// after a round of renewals.
  unsigned renewed_one_in = 0;
  /// When not 0, the first entry has this many alternative names instead
  /// of 0 to 5.
  size_t many_sans = 0;
  /// When not 0, the middle entry holds an unknown member whose value is
  /// a nest of arrays and objects (alternating) so deep that its innermost
  /// one stands at this level, counting the store's top-level object as 1.
  /// At least 5.
  int nest_level = 0;
  /// Spaces between two entries, before the comma: whitespace that a
  /// reader must not hold on to.
  size_t gap = 0;
};

/// The label that marks the picked entries' main names, dots included.
inline constexpr char kPickedLabel[] = ".picked.";

/// What a generated store holds, for the bench's limits and filters.
struct StoreFacts {
  size_t entries = 0;
  /// Entries whose names hold `kPickedLabel`.
  size_t picked = 0;
  /// Bytes of the largest entry's JSON text.
  size_t largest_entry = 0;
  /// Entries renewed by `StoreShape::renewed_one_in`.
  size_t renewed = 0;
  /// Bytes of all entries' JSON texts together.
  size_t entry_bytes = 0;
};

/// Writes into `store` the JSON text of a store whose resolver
/// "myresolver" holds an account and `shape.entries` entries. Each entry
/// has a distinct main name, 0 to 5 alternative names and a key and
/// certificate chain taken from the pool in `pool_dir` (the `*.key` files
/// that have a `*.crt` beside them, and `account.key`). Fills `facts` when
/// given. Returns false and sets `err` if the pool cannot be read.
bool GenerateStore(const std::string& pool_dir, const StoreShape& shape,
                   std::string* store, std::string* err,
                   StoreFacts* facts = nullptr);

/// Writes into `store` a compact store whose entry list holds `count`
/// copies of the JSON value `element` (such as null or {}), and nothing
/// else.
void GenerateFillerStore(const std::string& element, size_t count,
                         std::string* store, StoreFacts* facts = nullptr);

/// The store the micro-benchmarks measure, generated once from the pool in
/// `pool_dir` with the default shape (CERTLIFT_PERF_ENTRIES entries when
/// that is set). Ends the process when the pool cannot be read.
const std::string& PerfStore(const char* pool_dir);

}  // namespace certlift

#endif  // CERTLIFT_BENCH_STORE_GENERATOR_H_
