// A fast 64-bit checksum of byte ranges, fed in pieces of any size.
//
// The bytes are read as 64-byte stripes of eight little-endian 64-bit
// words, each folded into one of eight accumulators with a multiply of its
// two halves (mixed with a key) while the word itself is added to the
// neighbouring accumulator; every 16 stripes the accumulators are
// scrambled. A last, partial stripe is padded with zeros. The value merges
// the accumulators with 64x64->128-bit multiplies, adds the total length
// and avalanches. It is the same on every host and with every kernel
// (plain, SSE2, AVX2: the widest UsableInstructionSet allows), but it is
// neither kept on disk nor shared between processes, so it may change
// between versions.
#ifndef CERTLIFT_CHECKSUM_H_
#define CERTLIFT_CHECKSUM_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "platform/cpu_features.h"

namespace certlift {

/// The checksum of bytes given in any number of pieces; the same bytes give
/// the same value however they are cut.
struct Checksum {
  Checksum() { Reset(); }
  /// Starts over, as if no byte had been added.
  void Reset();
  /// Adds `size` bytes at `data` after those added before.
  void Add(const char* data, size_t size);
  /// Adds `bytes` after those added before.
  void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
  /// The checksum of every byte added since the last Reset.
  uint64_t Value() const;

 private:
  uint64_t acc_[8];
  uint64_t total_ = 0;
  unsigned char pending_[64];
  size_t pending_size_ = 0;
};

/// The checksum of `bytes` in one go.
uint64_t ChecksumOf(std::string_view bytes);

/// The instruction set of the checksum's kernel that runs now: plain, SSE2
/// or AVX2, the widest of those UsableInstructionSet allows.
InstructionSet ChecksumKernel();

}  // namespace certlift

#endif  // CERTLIFT_CHECKSUM_H_
