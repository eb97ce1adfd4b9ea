/*
 * Splits appends and copies at chunk boundaries; position `i` lies in chunk `i / kChunk` at offset
 * `i % kChunk`.
 */
#include "store/kept_bytes.h"

#include <string.h>

#include <algorithm>

namespace certlift {

void KeptBytes::Append(const char* p, size_t n) {
  while (n > 0) {
    size_t at = static_cast<size_t>(size_ % kChunk);
    if (at == 0 && size_ / kChunk == chunks_.size())
      chunks_.emplace_back(kChunk);
    size_t take = std::min(n, kChunk - at);
    memcpy(chunks_[size_ / kChunk].data() + at, p, take);
    size_ += take;
    p += take;
    n -= take;
  }
}

void KeptBytes::Truncate(uint64_t size) {
  if (size >= size_) return;
  size_ = size;
  // Rounds up to keep a partly filled last chunk: kChunk + 1 bytes keep two, kChunk one.
  chunks_.resize((size_ + kChunk - 1) / kChunk);
}

void KeptBytes::Copy(uint64_t at, char* out, size_t n) const {
  while (n > 0) {
    size_t in = static_cast<size_t>(at % kChunk);
    // Stops at the chunk's end, as the next is a separate buffer.
    size_t take = std::min(n, kChunk - in);
    memcpy(out, chunks_[at / kChunk].data() + in, take);
    at += take;
    out += take;
    n -= take;
  }
}

}  // namespace certlift
