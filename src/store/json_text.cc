#include "store/json_text.h"

#include <string.h>

#include <array>
#include <bit>
#include <string_view>

#if CERTLIFT_X86_KERNELS
#include <immintrin.h>
#endif

namespace certlift {

namespace {

char Lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

/// The letters that follow a backslash in a simple escape.
constexpr std::array<bool, 256> kSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = SimpleEscape(static_cast<char>(c)) != 0;
  return t;
}();

// The kernels, once per instruction set. Each marks the bytes that stop a
// scan: quotes, backslashes and control bytes, and with `kHigh` the bytes
// outside ASCII too (FindSpecial's; SkipCheckedRun passes those over).

/// The plain kernel: whether the byte `c` is marked.
template <bool kHigh>
inline bool Marked(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (kHigh && c >= 0x80);
}

#if CERTLIFT_X86_KERNELS
/// The SSE2 kernel: bit i is set when byte i of the 16 at `p` is marked.
template <bool kHigh>
inline uint32_t Marks16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, those at or above 0x80 are negative, so one signed
  // comparison finds both the control bytes and those outside ASCII; an
  // unsigned minimum finds the control bytes alone.
  const __m128i low =
      kHigh ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
            : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   low);
  return static_cast<uint16_t>(_mm_movemask_epi8(hit));
}

/// The AVX2 kernel: Marks16 for the 32 bytes at `p`.
template <bool kHigh>
__attribute__((target("avx2"))) inline uint32_t Marks32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i low =
      kHigh ? _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v)
            : _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  const __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      low);
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}
#endif

// FindSpecial on each kernel: the widest steps first, the rest of the bytes
// with narrower ones.

/// Eight bytes a step, in plain integer words, then one at a time.
const char* FindSpecialPlain(const char* p, const char* end) {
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
  while (p < end && !Marked<true>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

#if CERTLIFT_X86_KERNELS
const char* FindSpecialSse2(const char* p, const char* end) {
  while (end - p >= 16) {
    uint32_t marks = Marks16<true>(p);
    if (marks != 0) return p + std::countr_zero(marks);
    p += 16;
  }
  return FindSpecialPlain(p, end);
}

__attribute__((target("avx2"))) const char* FindSpecialAvx2(const char* p,
                                                            const char* end) {
  while (end - p >= 32) {
    uint32_t marks = Marks32<true>(p);
    if (marks != 0) return p + std::countr_zero(marks);
    p += 32;
  }
  return FindSpecialSse2(p, end);
}
#endif

// SkipCheckedRun looks at 64 bytes a step, the stops among them found by
// the kernel: bit i is set when byte i is a quote, a backslash or a control
// byte.

uint64_t StopsPlain(const char* p) {
  uint64_t stops = 0;
  for (int i = 0; i < 64; ++i)
    if (Marked<false>(static_cast<unsigned char>(p[i])))
      stops |= uint64_t{1} << i;
  return stops;
}

#if CERTLIFT_X86_KERNELS
uint64_t StopsSse2(const char* p) {
  return uint64_t{Marks16<false>(p)} | uint64_t{Marks16<false>(p + 16)} << 16 |
         uint64_t{Marks16<false>(p + 32)} << 32 |
         uint64_t{Marks16<false>(p + 48)} << 48;
}

__attribute__((target("avx2"))) inline uint64_t StopsAvx2(const char* p) {
  return Marks32<false>(p) | uint64_t{Marks32<false>(p + 32)} << 32;
}
#endif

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

const char* SkipCheckedRunPlain(const char* p, const char* end) {
  return SkipCheckedRunWith<StopsPlain>(p, end);
}

#if CERTLIFT_X86_KERNELS
const char* SkipCheckedRunSse2(const char* p, const char* end) {
  return SkipCheckedRunWith<StopsSse2>(p, end);
}

__attribute__((target("avx2"))) const char* SkipCheckedRunAvx2(
    const char* p, const char* end) {
  return SkipCheckedRunWith<StopsAvx2>(p, end);
}
#endif

/// The scans of one kernel.
struct StringScans {
  InstructionSet set;
  const char* (*find_special)(const char* p, const char* end);
  const char* (*skip_checked_run)(const char* p, const char* end);
};

constexpr StringScans kPlainScans = {InstructionSet::Plain, FindSpecialPlain,
                                     SkipCheckedRunPlain};
#if CERTLIFT_X86_KERNELS
constexpr StringScans kSse2Scans = {InstructionSet::Sse2, FindSpecialSse2,
                                    SkipCheckedRunSse2};
constexpr StringScans kAvx2Scans = {InstructionSet::Avx2, FindSpecialAvx2,
                                    SkipCheckedRunAvx2};
#endif

/// The scans' one dispatch point: for each instruction set, the kernel of
/// the widest set at or below it that the scans are written for.
constexpr const StringScans* kScans[kInstructionSetCount] = {
#if CERTLIFT_X86_KERNELS
    &kPlainScans,
    &kSse2Scans,
    &kSse2Scans,
    &kAvx2Scans,
#else
    &kPlainScans,
    &kPlainScans,
    &kPlainScans,
    &kPlainScans,
#endif
};

const StringScans& Scans() {
  return *kScans[static_cast<int>(UsableInstructionSet())];
}

}  // namespace

InstructionSet StringScanKernel() { return Scans().set; }

const char* FindSpecial(const char* p, const char* end) {
  return Scans().find_special(p, end);
}

const char* SkipCheckedRun(const char* p, const char* end) {
  return Scans().skip_checked_run(p, end);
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
