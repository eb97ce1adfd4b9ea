// Builds realistic stores of any size from the material in bench/pool/.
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
  /// One base64 text in this many is broken into lines (as JSON escapes).
  unsigned broken_one_in = 4;
};

/// Writes into `store` the JSON text of a store whose resolver
/// "myresolver" holds an account and `shape.entries` entries. Each entry
/// has a distinct main name, 0 to 5 alternative names and a key and
/// certificate chain taken from the pool in `pool_dir` (the `*.key` files
/// that have a `*.crt` beside them, and `account.key`). Returns false and
/// sets `err` if the pool cannot be read.
bool GenerateStore(const std::string& pool_dir, const StoreShape& shape,
                   std::string* store, std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_BENCH_STORE_GENERATOR_H_
