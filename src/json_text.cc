#include "json_text.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define CERTLIFT_SSE2 1
#endif

// Wider steps (AVX2) are used where the compiler can build them for a
// processor that is only found to have them when the program runs.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CERTLIFT_AVX2 1
#endif

namespace certlift {

namespace {

char Lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

/// FindSpecial eight bytes a step, in plain integer words.
const char* FindSpecialWords(const char* p, const char* end) {
  const uint64_t ones = 0x0101010101010101u;
  const uint64_t highs = 0x8080808080808080u;
  while (end - p >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t q = w ^ (ones * '"');
    uint64_t b = w ^ (ones * '\\');
    // A high bit flags a zero byte of q or b, a byte below 0x20 or one at or
    // above 0x80. Borrows only spread from a flagged byte, so the word holds
    // a special byte exactly when some high bit is set.
    uint64_t hit =
        ((q - ones) & ~q) | ((b - ones) & ~b) | (w - ones * 0x20) | w;
    if ((hit & highs) != 0) break;
    p += 8;
  }
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

#if CERTLIFT_AVX2
/// FindSpecial's steps of 32 bytes; the rest is left to the narrower ones.
__attribute__((target("avx2"))) const char* FindSpecialAvx2(const char* p,
                                                            const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // As signed bytes, those at or above 0x80 are negative, so one
    // comparison finds both the control bytes and those outside ASCII.
    __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                                        _mm256_cmpeq_epi8(v, backslash)),
                        _mm256_cmpgt_epi8(space, v));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 32;
  }
  return p;
}

/// The stops of SkipCheckedRun among 32 bytes at `p`: bit i is set when
/// byte i is a quote, a backslash or a control byte.
__attribute__((target("avx2"))) inline uint32_t Stops32(const char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

/// Stops32 for 64 bytes.
__attribute__((target("avx2"))) inline uint64_t StopsAvx2(const char* p) {
  return Stops32(p) | uint64_t{Stops32(p + 32)} << 32;
}

Simd Widest() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 ? Simd::Avx2 : Simd::Sse2;
}
#elif CERTLIFT_SSE2
Simd Widest() { return Simd::Sse2; }
#else
Simd Widest() { return Simd::None; }
#endif

#if CERTLIFT_SSE2
/// StopsAvx2 in steps of 16 bytes.
uint64_t StopsSse2(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  uint64_t stops = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    stops |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))}
             << (16 * i);
  }
  return stops;
}
#endif

/// StopsAvx2 a byte at a time.
uint64_t StopsBytes(const char* p) {
  uint64_t stops = 0;
  for (int i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) stops |= uint64_t{1} << i;
  }
  return stops;
}

/// The letters that follow a backslash in a simple escape.
constexpr std::array<bool, 256> kSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = SimpleEscape(static_cast<char>(c)) != 0;
  return t;
}();

/// The steps in use: the processor's widest, up to the limit.
std::atomic<Simd> g_in_use{std::min(Widest(), Simd::Avx2)};

template <uint64_t (*Stops)(const char*)>
[[gnu::always_inline]] inline const char* SkipCheckedRunWith(const char* p,
                                                             const char* end) {
  char tail[64];
  for (;;) {
    size_t avail = static_cast<size_t>(end - p);
    if (avail == 0) return p;
    // Fewer than 64 bytes left are looked at in a copy, their stops only.
    const char* block = p;
    uint64_t stops;
    if (avail >= 64) {
      stops = Stops(p);
    } else {
      memcpy(tail, p, avail);
      memset(tail + avail, 'a', 64 - avail);
      block = tail;
      stops = Stops(tail);
    }
    size_t next = 64;
    while (stops != 0) {
      size_t i = static_cast<size_t>(std::countr_zero(stops));
      // Only an escape that is simple and whole before `end` is passed over.
      if (block[i] != '\\' || i + 1 >= avail ||
          !kSimpleEscape[static_cast<unsigned char>(p[i + 1])])
        return p + i;
      if (i + 2 >= 64) {
        next = i + 2;
        break;
      }
      stops &= ~uint64_t{0} << (i + 2);
    }
    if (avail < 64) return end;
    p += next;
  }
}

#if CERTLIFT_AVX2
__attribute__((target("avx2"))) const char* SkipCheckedRunAvx2(
    const char* p, const char* end) {
  return SkipCheckedRunWith<StopsAvx2>(p, end);
}
#endif

}  // namespace

void LimitSimd(Simd widest) {
  g_in_use.store(std::min(Widest(), widest), std::memory_order_relaxed);
}

Simd SimdInUse() { return g_in_use.load(std::memory_order_relaxed); }

const char* SkipCheckedRun(const char* p, const char* end) {
  switch (SimdInUse()) {
#if CERTLIFT_AVX2
    case Simd::Avx2:
      return SkipCheckedRunAvx2(p, end);
#endif
#if CERTLIFT_SSE2
    case Simd::Sse2:
      return SkipCheckedRunWith<StopsSse2>(p, end);
#endif
    default:
      return SkipCheckedRunWith<StopsBytes>(p, end);
  }
}

const char* FindSpecial(const char* p, const char* end) {
  [[maybe_unused]] Simd simd = SimdInUse();
#if CERTLIFT_AVX2
  if (end - p >= 32 && simd == Simd::Avx2) {
    p = FindSpecialAvx2(p, end);
    if (end - p >= 32) return p;
  }
#endif
#ifdef CERTLIFT_SSE2
  if (simd == Simd::None) return FindSpecialWords(p, end);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those at or above 0x80 are negative, so one
    // comparison finds both the control bytes and those outside ASCII.
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return FindSpecialWords(p, end);
}

int Utf8Length(const char* p, const char* end) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  ptrdiff_t avail = end - p;
  auto cont = [&](int i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  unsigned char c = s[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

uint32_t JoinSurrogate(uint32_t cp, const char** p, const char* end) {
  if (cp < 0xD800 || cp >= 0xE000) return cp;
  const char* q = *p;
  uint32_t low;
  const char* bad;
  if (cp < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u' &&
      Hex4(q + 2, end, &low, &bad) && low >= 0xDC00 && low < 0xE000) {
    *p = q + 6;
    return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return 0xFFFD;
}

bool Hex4(const char* p, const char* end, uint32_t* cp, const char** bad) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end) {
      *bad = p;
      return false;
    }
    char c = *p;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      *bad = p;
      return false;
    }
    v = v << 4 | d;
  }
  *cp = v;
  return true;
}

bool KeyFolds(std::string_view key, const char* field) {
  size_t i = 0;
  for (; *field; ++field) {
    char f = Lower(*field);
    if (i < key.size() && Lower(key[i]) == f) {
      ++i;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

size_t FoldedFieldFor(std::string_view key, const std::string_view* fields,
                      size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (KeyFolds(key, fields[i].data())) return i;
  return n;
}

void KeyOut::append(const char* s, size_t n) {
  if (overflow || n > sizeof(data) - size) {
    overflow = true;
    return;
  }
  memcpy(data + size, s, n);
  size += n;
}

}  // namespace certlift
