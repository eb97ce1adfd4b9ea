#include "store/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if CERTLIFT_X86_KERNELS
#include <tmmintrin.h>
#endif

namespace certlift {

namespace {

// Sextet value (0-63) of each byte, or one of these markers.
constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kLineBreak = 0xfe;
constexpr uint8_t kPad = 0xfd;

constexpr uint8_t ClassOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '\r' || c == '\n') return kLineBreak;
  if (c == '=') return kPad;
  return kInvalid;
}

// ClassOf for every byte.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = ClassOf(static_cast<unsigned char>(c));
  return t;
}

// Bits above the 24 data bits; set in every entry of the shifted tables
// that is not an alphabet character.
constexpr uint32_t kBadBits = 0xff000000;

// For each place k (0-3) in a group of four characters, the sextet of
// each byte shifted to its bits in the group's 24 bits.
struct ShiftedTables {
  uint32_t t[4][256];
};

constexpr ShiftedTables MakeShifted() {
  ShiftedTables s{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      uint8_t v = ClassOf(static_cast<unsigned char>(c));
      s.t[k][c] = v < 64 ? uint32_t{v} << (18 - 6 * k) : kBadBits;
    }
  }
  return s;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();
constexpr ShiftedTables kShifted = MakeShifted();

// The 24 bits of the four characters at `s`, or a value with kBadBits set
// if any of them is not an alphabet character.
inline uint32_t Group(const unsigned char* s) {
  const auto& t = kShifted.t;
  return t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
}

// Writes the eight bytes of `v` to `d`, most significant first.
inline void Put8(uint64_t v, unsigned char* d) {
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__)
    v = __builtin_bswap64(v);
#else
    v = (v >> 56) | (v >> 40 & 0xff00) | (v >> 24 & 0xff0000) |
        (v >> 8 & 0xff000000) | (v << 8 & 0xff00000000) |
        (v << 24 & 0xff0000000000) | (v << 40 & 0xff000000000000) | (v << 56);
#endif
  }
  std::memcpy(d, &v, 8);
}

// Writes the 24 bits of a group to `d`, most significant byte first.
inline void Put3(uint32_t bits, unsigned char* d) {
  d[0] = static_cast<unsigned char>(bits >> 16);
  d[1] = static_cast<unsigned char>(bits >> 8);
  d[2] = static_cast<unsigned char>(bits);
}

inline bool IsLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

// The position of the first character at or after `p` that is not a line
// break, or `n`.
size_t SkipLineBreaks(const unsigned char* s, size_t n, size_t p) {
  while (p < n && IsLineBreak(s[p])) ++p;
  return p;
}

// The kernels: each decodes groups of four alphabet characters from `p` up
// to `stop` into `q`, as many at a time as its instruction set allows, and
// returns the number of characters decoded. Each stops early at the first
// group that is not four alphabet characters.

// The plain kernel: two groups at a time, then one.
inline size_t DecodeGroups(const unsigned char* p, const unsigned char* stop,
                           unsigned char* q) {
  const unsigned char* const start = p;
  while (stop - p >= 8) {
    uint32_t a = Group(p);
    uint32_t b = Group(p + 4);
    if ((a | b) & kBadBits) break;
    Put8((uint64_t{a} << 24 | b) << 16, q);
    p += 8;
    q += 6;
  }
  while (stop - p >= 4) {
    uint32_t a = Group(p);
    if (a & kBadBits) break;
    Put3(a, q);
    p += 4;
    q += 3;
  }
  return static_cast<size_t>(p - start);
}

#if CERTLIFT_X86_KERNELS
// Decodes the 16 characters at `s` into 12 bytes at `d` if all of them are
// alphabet characters; otherwise returns false and writes nothing. The low
// and the high four bits of each character pick, by byte shuffles, flags
// whose overlap marks a character outside the alphabet, and the number to
// add to it to get its sextet.
__attribute__((target("ssse3"))) inline bool Decode16Ssse3(
    const unsigned char* s, unsigned char* d) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i low_flags =
      _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                    0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m128i high_flags =
      _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                    0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i offsets =
      _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Shuffles read the low four bits of each index and give 0 where its top
  // bit is set; 0x2f keeps that bit clear.
  const __m128i nibble = _mm_set1_epi8(0x2f);
  const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
  const __m128i low = _mm_and_si128(c, nibble);
  const __m128i flags = _mm_and_si128(_mm_shuffle_epi8(low_flags, low),
                                      _mm_shuffle_epi8(high_flags, high));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(flags, _mm_setzero_si128())) != 0xffff)
    return false;
  // "/" shares its high bits with "+" and takes the offset just before.
  const __m128i slash = _mm_cmpeq_epi8(c, nibble);
  const __m128i v =
      _mm_add_epi8(c, _mm_shuffle_epi8(offsets, _mm_add_epi8(high, slash)));
  // Pairs of sextets to 12 bits, pairs of those to a group's 24 bits, then
  // the three bytes of each group in order.
  const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes = _mm_shuffle_epi8(
      groups,
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), bytes);
  const uint32_t last =
      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
  std::memcpy(d + 8, &last, 4);
  return true;
}

// The SSSE3 kernel: sixteen characters a step. The one to three groups left
// before `stop` (the end of a line) are decoded by decoding the last
// sixteen characters again, overlapping groups already decoded.
__attribute__((target("ssse3"))) size_t DecodeRunSsse3(
    const unsigned char* p, const unsigned char* stop, unsigned char* q) {
  const unsigned char* const start = p;
  while (stop - p >= 16 && Decode16Ssse3(p, q)) {
    p += 16;
    q += 12;
  }
  const size_t rest = static_cast<size_t>(stop - p);
  if (rest % 4 == 0 && rest > 0 && rest < 16 &&
      static_cast<size_t>(p - start) >= 16 - rest &&
      Decode16Ssse3(stop - 16, q - (16 - rest) / 4 * 3))
    return static_cast<size_t>(stop - start);
  return static_cast<size_t>(p - start) + DecodeGroups(p, stop, q);
}

#endif

using DecodeRunFunction = size_t (*)(const unsigned char* p,
                                     const unsigned char* stop,
                                     unsigned char* q);

/// The decoder's kernel of one instruction set.
struct DecodeKernel {
  InstructionSet set;
  DecodeRunFunction decode_run;
};

constexpr DecodeKernel kPlainKernel = {InstructionSet::Plain, DecodeGroups};
#if CERTLIFT_X86_KERNELS
constexpr DecodeKernel kSsse3Kernel = {InstructionSet::Ssse3, DecodeRunSsse3};
#endif

/// The decoder's one dispatch point: for each instruction set, the kernel
/// of the widest set at or below it that the decoder is written for.
constexpr const DecodeKernel* kKernels[kInstructionSetCount] = {
#if CERTLIFT_X86_KERNELS
    &kPlainKernel,
    &kPlainKernel,
    &kSsse3Kernel,
    &kSsse3Kernel,
#else
    &kPlainKernel,
    &kPlainKernel,
    &kPlainKernel,
    &kPlainKernel,
#endif
};

const DecodeKernel& Kernel() {
  return *kKernels[static_cast<int>(UsableInstructionSet())];
}

// Decodes the group that starts at s[*pos] and that the fast path refused:
// one with line breaks inside, the padded group that ends the text, or a
// bad one. Writes its bytes to `d` and returns their count, moving *pos
// past the group; a count below 3 means the text has ended. Returns -1 with
// *pos set to the offset to report if the text is not valid base64 there.
int DecodeSlowGroup(const unsigned char* s, size_t n, size_t* pos,
                    unsigned char* d) {
  size_t i = *pos;
  uint32_t bits = 0;
  int j = 0;  // alphabet characters of the group read so far
  while (j < 4) {
    if (i == n) {
      *pos = n - j;
      return -1;
    }
    unsigned char c = s[i++];
    uint8_t v = kClasses[c];
    if (v < 64) {
      bits = bits << 6 | v;
      ++j;
      continue;
    }
    if (v == kLineBreak) continue;
    *pos = i - 1;
    if (v != kPad || j < 2) return -1;
    // "==" after two characters, "=" after three, then only line breaks.
    if (j == 2) {
      i = SkipLineBreaks(s, n, i);
      if (i == n) {
        *pos = n;
        return -1;
      }
      if (s[i] != '=') {
        *pos = i - 1;
        return -1;
      }
      ++i;
    }
    i = SkipLineBreaks(s, n, i);
    if (i < n) {
      *pos = i;
      return -1;
    }
    bits <<= 6 * (4 - j);
    Put3(bits, d);
    *pos = n;
    return j - 1;
  }
  Put3(bits, d);
  *pos = i;
  return 3;
}

}  // namespace

InstructionSet Base64DecodeKernel() { return Kernel().set; }

bool Base64Decode(std::string_view in, std::string* out, std::string* err) {
  const size_t n = in.size();
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  // Four characters give at most three bytes. Put8 writes two bytes past
  // the six it is used for; the two spare bytes make room for that.
  out->resize(n / 4 * 3 + 2);
  auto* d = reinterpret_cast<unsigned char*>(out->data());
  size_t i = 0;
  size_t o = 0;
  // Text broken into lines usually has lines of one length; the fast path
  // stops where the current line is expected to end, so that it need not
  // run into the line break. A wrong guess costs time, not correctness:
  // the fast path refuses any group that is not four alphabet characters.
  size_t line_start = 0;
  size_t stop = n;
  const DecodeRunFunction decode_run = Kernel().decode_run;
  for (;;) {
    const size_t run = decode_run(s + i, s + stop, d + o);
    i += run;
    o += run / 4 * 3;
    if (i == n) break;
    if (IsLineBreak(s[i])) {
      size_t line = i - line_start;
      i = SkipLineBreaks(s, n, i + 1);
      line_start = i;
      stop = n - i > line ? i + line : n;
      continue;
    }
    // Anything else is up to the careful path, after which the line
    // length is unknown again.
    stop = n;
    int k = DecodeSlowGroup(s, n, &i, d + o);
    if (k < 0) {
      *err = "illegal base64 data at input byte " + std::to_string(i);
      return false;
    }
    o += static_cast<size_t>(k);
    if (k < 3) break;
  }
  out->resize(o);
  return true;
}

}  // namespace certlift
