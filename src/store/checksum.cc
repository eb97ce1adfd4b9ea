#include "store/checksum.h"

#include <string.h>

#include <bit>

namespace certlift {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87u;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t kP3 = 0x165667B19E3779F9u;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63u;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5u;

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

uint64_t Round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

uint64_t Merge(uint64_t acc, uint64_t lane) {
  acc ^= Round(0, lane);
  return acc * kP1 + kP4;
}

/// Folds every whole 32-byte stripe of [p, end) into `lanes`; returns where
/// the stripes stop.
const unsigned char* Stripes(uint64_t lanes[4], const unsigned char* p,
                             const unsigned char* end) {
  uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
  while (end - p >= 32) {
    a = Round(a, Load64(p));
    b = Round(b, Load64(p + 8));
    c = Round(c, Load64(p + 16));
    d = Round(d, Load64(p + 24));
    p += 32;
  }
  lanes[0] = a;
  lanes[1] = b;
  lanes[2] = c;
  lanes[3] = d;
  return p;
}

}  // namespace

void Checksum::Reset() {
  lanes_[0] = kP1 + kP2;
  lanes_[1] = kP2;
  lanes_[2] = 0;
  lanes_[3] = 0 - kP1;
  total_ = 0;
  pending_size_ = 0;
}

void Checksum::Add(const char* data, size_t size) {
  if (size == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  total_ += size;
  if (pending_size_ > 0) {
    size_t take = sizeof(pending_) - pending_size_;
    if (take > size) take = size;
    memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    if (pending_size_ < sizeof(pending_)) return;
    Stripes(lanes_, pending_, pending_ + sizeof(pending_));
    pending_size_ = 0;
  }
  p = Stripes(lanes_, p, end);
  memcpy(pending_, p, static_cast<size_t>(end - p));
  pending_size_ = static_cast<size_t>(end - p);
}

uint64_t Checksum::Value() const {
  uint64_t h;
  if (total_ >= 32) {
    h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) +
        std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = Merge(h, lane);
  } else {
    h = lanes_[2] + kP5;
  }
  h += total_;
  const unsigned char* p = pending_;
  const unsigned char* end = pending_ + pending_size_;
  for (; end - p >= 8; p += 8) {
    h ^= Round(0, Load64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
  }
  if (end - p >= 4) {
    h ^= uint64_t{Load32(p)} * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= *p * kP5;
    h = std::rotl(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

uint64_t ChecksumOf(std::string_view bytes) {
  Checksum sum;
  sum.Add(bytes);
  return sum.Value();
}

}  // namespace certlift
