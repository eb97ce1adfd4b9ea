// A fast 64-bit checksum of byte ranges (the XXH64 function), fed in
// pieces of any size.
#ifndef CERTLIFT_CHECKSUM_H_
#define CERTLIFT_CHECKSUM_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace certlift {

/// The checksum of bytes given in any number of pieces; the same bytes give
/// the same value however they are cut.
struct Checksum {
  Checksum() { Reset(); }
  /// Starts over, as if no byte had been added.
  void Reset();
  void Add(const char* data, size_t size);
  void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
  /// The checksum of every byte added since the last Reset.
  uint64_t Value() const;

 private:
  uint64_t lanes_[4];
  uint64_t total_ = 0;
  unsigned char pending_[32];
  size_t pending_size_ = 0;
};

/// The checksum of `bytes` in one go.
uint64_t ChecksumOf(std::string_view bytes);

}  // namespace certlift

#endif  // CERTLIFT_CHECKSUM_H_
