#include "store/checksum.h"

#include <string.h>

#include <bit>

#if CERTLIFT_X86_KERNELS
#include <immintrin.h>
#endif

namespace certlift {

namespace {

constexpr size_t kStripe = 64;
/// Stripes between two scrambles of the accumulators.
constexpr size_t kStripesPerBlock = 16;

/// The function's constants: the first 48 outputs of splitmix64 started
/// from the bytes "certlift" read as a big-endian number.
constexpr uint64_t kTable[48] = {
    0x21392AB4A5C8A90Fu, 0x5EA82493E5683067u, 0x954E415EBE27888Au,
    0xC6A3E942160872D0u, 0xE01622D281CD9033u, 0x2FE83DC152026ECEu,
    0x84F7F4C679D2876Au, 0x01D70C9E29181D9Au, 0x61C7556146F025AEu,
    0x1961BD02153C8F04u, 0x46DD48673C2BC736u, 0x629DFBE7D8C1EAB9u,
    0x91862A11A5DBD906u, 0xD81F40E83045B2C1u, 0xCB370333564CF4BCu,
    0x1855AFDE33793FA4u, 0x21451F03B1DD9C95u, 0xF627A3B7772FE29Cu,
    0xE035FDD9B46BD6BBu, 0x99178D1DA7DE636Fu, 0xDD88A72765F56C2Eu,
    0x96742D3B949B4471u, 0x6472D0EDDD54A8BEu, 0xF3A20368B7033A29u,
    0x273CAEABB7B12D2Eu, 0x48518D24A9B0C19Eu, 0x87E5EC06DEEC301Bu,
    0x9E1929084236CB32u, 0xB75775211FB94067u, 0x0825D81EF266EF29u,
    0x71740C4FAEB811F5u, 0xD10D07EBC4A78D3Au, 0xC9D95847A48ECCA1u,
    0x3933452F6044F0C6u, 0xE420473C731D298Bu, 0x376C37CB87141CCCu,
    0xA9F5B9DEE3A2067Bu, 0xD5CA52ADB4A7DA14u, 0x6F86EB3C355D0FF4u,
    0xEFC99D6364B0AC54u, 0xA10604B6C4497A14u, 0x5BF6195201427670u,
    0xF955BC21BB9C9F3Bu, 0xD943F56B4CE5E0B3u, 0x8D55D079F45F5939u,
    0x26470AA587596B7Du, 0x81C5BC83EDCD0BA5u, 0x617B3A66A457E252u,
};
/// Stripe s of a block takes the keys kStripeKeys[s .. s + 7].
constexpr const uint64_t* kStripeKeys = kTable;
constexpr const uint64_t* kScrambleKeys = kTable + 23;
constexpr const uint64_t* kMergeKeys = kTable + 31;
constexpr const uint64_t* kStartValues = kTable + 39;
constexpr uint64_t kLengthFactor = kTable[47] | 1;
/// The scramble's factor: odd and below 2^32, so that SIMD kernels multiply
/// by it with 32-bit multiplies.
constexpr uint32_t kScrambleFactor = 0x9E3779B1u;

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

/// The high and the low half of a * b, xored.
uint64_t MultiplyFold(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
#else
  uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
  uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo;
  uint64_t lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
  uint64_t high = (hi_lo >> 32) + (cross >> 32) + hi_hi;
  uint64_t low = (cross << 32) | (lo_lo & 0xFFFFFFFFu);
  return low ^ high;
#endif
}

// Every kernel folds `stripes` whole stripes at `p` into `acc`, the first
// being stripe `at` of its block, and scrambles `acc` after the last
// stripe of each block.

void FoldPlain(uint64_t acc[8], const unsigned char* p, size_t stripes,
               size_t at) {
  for (; stripes > 0; --stripes, p += kStripe) {
    for (size_t lane = 0; lane < 8; ++lane) {
      uint64_t data = Load64(p + 8 * lane);
      uint64_t mixed = data ^ kStripeKeys[at + lane];
      acc[lane ^ 1] += data;
      acc[lane] += (mixed & 0xFFFFFFFFu) * (mixed >> 32);
    }
    if (++at < kStripesPerBlock) continue;
    at = 0;
    for (size_t lane = 0; lane < 8; ++lane) {
      uint64_t a = acc[lane];
      acc[lane] = (a ^ (a >> 47) ^ kScrambleKeys[lane]) * kScrambleFactor;
    }
  }
}

#if CERTLIFT_X86_KERNELS

// The SSE2 kernel keeps two accumulators in each of four registers.

inline __m128i FoldSse2(__m128i acc, const unsigned char* p,
                        const uint64_t* key) {
  __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i mixed = _mm_xor_si128(
      data, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  __m128i product = _mm_mul_epu32(mixed, _mm_srli_epi64(mixed, 32));
  __m128i swapped = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm_add_epi64(acc, _mm_add_epi64(product, swapped));
}

inline __m128i ScrambleSse2(__m128i acc, const uint64_t* key) {
  const __m128i factor = _mm_set1_epi32(static_cast<int>(kScrambleFactor));
  acc = _mm_xor_si128(acc, _mm_srli_epi64(acc, 47));
  acc = _mm_xor_si128(acc,
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  __m128i low = _mm_mul_epu32(acc, factor);
  __m128i high = _mm_mul_epu32(_mm_srli_epi64(acc, 32), factor);
  return _mm_add_epi64(low, _mm_slli_epi64(high, 32));
}

void FoldSse2(uint64_t acc[8], const unsigned char* p, size_t stripes,
              size_t at) {
  __m128i* out = reinterpret_cast<__m128i*>(acc);
  __m128i a[4];
  for (int i = 0; i < 4; ++i) a[i] = _mm_loadu_si128(out + i);
  for (; stripes > 0; --stripes, p += kStripe) {
    if (at == 0 && stripes >= kStripesPerBlock) {
      // A whole block, without a check for its end at each stripe.
#pragma GCC unroll 2
      for (size_t s = 0; s < kStripesPerBlock - 1; ++s, p += kStripe) {
        for (int i = 0; i < 4; ++i)
          a[i] = FoldSse2(a[i], p + 16 * i, kStripeKeys + s + 2 * i);
      }
      stripes -= kStripesPerBlock - 1;
      at = kStripesPerBlock - 1;
    }
    for (int i = 0; i < 4; ++i)
      a[i] = FoldSse2(a[i], p + 16 * i, kStripeKeys + at + 2 * i);
    if (++at < kStripesPerBlock) continue;
    at = 0;
    for (int i = 0; i < 4; ++i)
      a[i] = ScrambleSse2(a[i], kScrambleKeys + 2 * i);
  }
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(out + i, a[i]);
}

// The AVX2 kernel keeps four accumulators in each of two registers.

__attribute__((target("avx2"))) inline __m256i FoldAvx2(__m256i acc,
                                                        const unsigned char* p,
                                                        const uint64_t* key) {
  __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i mixed = _mm256_xor_si256(
      data, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
  __m256i product = _mm256_mul_epu32(mixed, _mm256_srli_epi64(mixed, 32));
  __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi64(acc, _mm256_add_epi64(product, swapped));
}

__attribute__((target("avx2"))) inline __m256i ScrambleAvx2(
    __m256i acc, const uint64_t* key) {
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(kScrambleFactor));
  acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 47));
  acc = _mm256_xor_si256(
      acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
  __m256i low = _mm256_mul_epu32(acc, factor);
  __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(acc, 32), factor);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

__attribute__((target("avx2"))) void FoldAvx2(uint64_t acc[8],
                                              const unsigned char* p,
                                              size_t stripes, size_t at) {
  __m256i* out = reinterpret_cast<__m256i*>(acc);
  __m256i a0 = _mm256_loadu_si256(out);
  __m256i a1 = _mm256_loadu_si256(out + 1);
  for (; stripes > 0; --stripes, p += kStripe) {
    if (at == 0 && stripes >= kStripesPerBlock) {
      // A whole block, without a check for its end at each stripe.
#pragma GCC unroll 2
      for (size_t s = 0; s < kStripesPerBlock - 1; ++s, p += kStripe) {
        a0 = FoldAvx2(a0, p, kStripeKeys + s);
        a1 = FoldAvx2(a1, p + 32, kStripeKeys + s + 4);
      }
      stripes -= kStripesPerBlock - 1;
      at = kStripesPerBlock - 1;
    }
    a0 = FoldAvx2(a0, p, kStripeKeys + at);
    a1 = FoldAvx2(a1, p + 32, kStripeKeys + at + 4);
    if (++at < kStripesPerBlock) continue;
    at = 0;
    a0 = ScrambleAvx2(a0, kScrambleKeys);
    a1 = ScrambleAvx2(a1, kScrambleKeys + 4);
  }
  _mm256_storeu_si256(out, a0);
  _mm256_storeu_si256(out + 1, a1);
}

#endif  // CERTLIFT_X86_KERNELS

struct FoldKernel {
  InstructionSet set;
  void (*fold)(uint64_t acc[8], const unsigned char* p, size_t stripes,
               size_t at);
};

constexpr FoldKernel kPlainFold = {InstructionSet::Plain, FoldPlain};
#if CERTLIFT_X86_KERNELS
constexpr FoldKernel kSse2Fold = {InstructionSet::Sse2, FoldSse2};
constexpr FoldKernel kAvx2Fold = {InstructionSet::Avx2, FoldAvx2};
#endif

/// The checksum's one dispatch point: for each instruction set, the kernel
/// of the widest set at or below it that the checksum is written for.
constexpr const FoldKernel* kFolds[kInstructionSetCount] = {
#if CERTLIFT_X86_KERNELS
    &kPlainFold,
    &kSse2Fold,
    &kSse2Fold,
    &kAvx2Fold,
#else
    &kPlainFold,
    &kPlainFold,
    &kPlainFold,
    &kPlainFold,
#endif
};

const FoldKernel& Fold() {
  return *kFolds[static_cast<int>(UsableInstructionSet())];
}

/// The checksum of `total` bytes whose whole stripes `acc` holds, and whose
/// last `tail_size` bytes (less than a stripe) are at `tail`.
uint64_t Finish(const FoldKernel& kernel, uint64_t acc[8],
                const unsigned char* tail, size_t tail_size, uint64_t total) {
  if (tail_size > 0) {
    unsigned char last[kStripe] = {};
    memcpy(last, tail, tail_size);
    kernel.fold(acc, last, 1, (total - tail_size) / kStripe % kStripesPerBlock);
  }
  uint64_t h = total * kLengthFactor;
  for (size_t i = 0; i < 8; i += 2)
    h += MultiplyFold(acc[i] ^ kMergeKeys[i], acc[i + 1] ^ kMergeKeys[i + 1]);
  // The avalanche of splitmix64.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
  return h ^ (h >> 31);
}

}  // namespace

InstructionSet ChecksumKernel() { return Fold().set; }

void Checksum::Reset() {
  memcpy(acc_, kStartValues, sizeof(acc_));
  total_ = 0;
  pending_size_ = 0;
}

void Checksum::Add(const char* data, size_t size) {
  if (size == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  // The stripe of its block that the next whole stripe is.
  size_t at = (total_ - pending_size_) / kStripe % kStripesPerBlock;
  total_ += size;
  const FoldKernel& kernel = Fold();
  if (pending_size_ > 0) {
    size_t take = kStripe - pending_size_;
    if (take > size) take = size;
    memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    size -= take;
    if (pending_size_ < kStripe) return;
    kernel.fold(acc_, pending_, 1, at);
    at = (at + 1) % kStripesPerBlock;
    pending_size_ = 0;
  }
  size_t stripes = size / kStripe;
  if (stripes > 0) kernel.fold(acc_, p, stripes, at);
  pending_size_ = size % kStripe;
  memcpy(pending_, p + stripes * kStripe, pending_size_);
}

uint64_t Checksum::Value() const {
  uint64_t acc[8];
  memcpy(acc, acc_, sizeof(acc));
  return Finish(Fold(), acc, pending_, pending_size_, total_);
}

uint64_t ChecksumOf(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t stripes = bytes.size() / kStripe;
  const FoldKernel& kernel = Fold();
  uint64_t acc[8];
  memcpy(acc, kStartValues, sizeof(acc));
  if (stripes > 0) kernel.fold(acc, p, stripes, 0);
  return Finish(kernel, acc, p + stripes * kStripe, bytes.size() % kStripe,
                bytes.size());
}

}  // namespace certlift
