// Bytes kept in memory for a store that cannot be read twice.
#ifndef CERTLIFT_KEPT_BYTES_H_
#define CERTLIFT_KEPT_BYTES_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/aligned_buffer.h"

namespace certlift {

/// Bytes kept in order in page-aligned chunks that never move, so that
/// keeping more never copies what is kept.
class KeptBytes {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;

  void Append(const char* p, size_t n);
  /// Drops every byte from position `size` on.
  void Truncate(uint64_t size);
  /// Copies the `n` bytes from position `at` on, which must be kept.
  void Copy(uint64_t at, char* out, size_t n) const;
  uint64_t size() const { return size_; }

 private:
  std::vector<AlignedBuffer> chunks_;
  uint64_t size_ = 0;
};

}  // namespace certlift

#endif  // CERTLIFT_KEPT_BYTES_H_
