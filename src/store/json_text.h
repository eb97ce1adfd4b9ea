// Byte-level helpers for the store's JSON strings, shared by the checking
// pass and the entry readers.
#ifndef CERTLIFT_JSON_TEXT_H_
#define CERTLIFT_JSON_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "platform/cpu_features.h"

namespace certlift {

/// Whether `c` is whitespace between JSON tokens: space, tab, CR or LF.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

/// Returns the first byte in [p, end) that ends a plain run of string
/// bytes (a quote, a backslash, a control byte or a byte outside ASCII), or
/// end. Takes the widest steps UsableInstructionSet allows.
const char* FindSpecial(const char* p, const char* end);

/// Passes over the bytes of a string, the opening quote behind, that a
/// string only checked needs no more than a look at: plain bytes, bytes
/// outside ASCII and simple escapes whole before `end`. Returns the first
/// byte that ends the run (the closing quote) or needs a closer reading (a
/// control byte, a \u escape, an unknown escape, a backslash too near
/// `end`), or `end`. Takes the widest steps UsableInstructionSet allows.
const char* SkipCheckedRun(const char* p, const char* end);

/// The instruction set whose kernels FindSpecial and SkipCheckedRun run now:
/// plain, SSE2 or AVX2, the widest of those UsableInstructionSet allows.
InstructionSet StringScanKernel();

/// Returns the length of the valid UTF-8 sequence of a non-ASCII character
/// starting at `p`: shortest form, no surrogate, at most U+10FFFF. Returns 0
/// if none starts there (also when it would run past `end`).
int Utf8Length(const char* p, const char* end);

/// Reads four hex digits at `p` into `cp`; false if one is not a hex digit
/// (or the text ends first), with `bad` at it.
bool Hex4(const char* p, const char* end, uint32_t* cp, const char** bad);

/// The character that the escape `\uXXXX` giving `cp` stands for, with `p`
/// just after it: a high surrogate directly followed by an escaped low one
/// makes one character and `p` moves past the second escape; any other
/// surrogate is lone and gives U+FFFD, leaving what follows to be read on
/// its own.
uint32_t JoinSurrogate(uint32_t cp, const char** p, const char* end);

/// Appends the UTF-8 form of the code point `cp` to `out`.
template <class Out>
void AppendUtf8(Out* out, uint32_t cp) {
  char b[4];
  int n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(b, n);
}

/// The byte a simple escape (the letter after the backslash) stands for, or
/// 0 when `e` starts no simple escape ('u' included).
constexpr char SimpleEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

/// Where ResolveString stopped.
enum class StringStop : uint8_t {
  Closed,             ///< past the closing quote
  Ended,              ///< at `end`, in the middle of the string
  Short,              ///< at a byte that needs more of the bytes after `end`
  Control,            ///< at a control byte
  TrailingBackslash,  ///< at the end, right after a backslash
  BadEscape,          ///< at the letter of an unknown escape
  BadHex,             ///< at the byte that is not a hex digit of \uXXXX
};

/// The most bytes that one step of ResolveString reads from a special byte
/// on: an escaped surrogate pair.
constexpr size_t kLongestStep = 12;

/// Resolves string bytes from `*p` on, the opening quote behind, into
/// `out`: escapes become the bytes they stand for and bytes that are not
/// UTF-8 become U+FFFD, one for each byte. Unless `last` says that nothing
/// follows `end`, a special byte fewer than kLongestStep bytes before `end`
/// stops it (Short) so that the caller can supply those bytes. Leaves `*p`
/// where it stopped.
template <class Out>
StringStop ResolveString(const char** p, const char* end, bool last, Out* out) {
  const char* q = *p;
  for (;;) {
    const char* run = q;
    q = FindSpecial(q, end);
    out->append(run, static_cast<size_t>(q - run));
    *p = q;
    if (q == end) return StringStop::Ended;
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *p = q + 1;
      return StringStop::Closed;
    }
    if (c < 0x20) return StringStop::Control;
    if (!last && static_cast<size_t>(end - q) < kLongestStep)
      return StringStop::Short;
    if (c >= 0x80) {
      int n = Utf8Length(q, end);
      if (n > 0) {
        out->append(q, static_cast<size_t>(n));
        q += n;
      } else {
        out->append("\xEF\xBF\xBD", 3);  // U+FFFD for the one bad byte
        ++q;
      }
      continue;
    }
    // A backslash.
    if (++q == end) {
      *p = q;
      return StringStop::TrailingBackslash;
    }
    char e = *q++;
    if (e != 'u') {
      char simple = SimpleEscape(e);
      if (!simple) {
        *p = q - 1;
        return StringStop::BadEscape;
      }
      out->append(&simple, 1);
      continue;
    }
    uint32_t cp;
    const char* bad;
    if (!Hex4(q, end, &cp, &bad)) {
      *p = bad;
      return StringStop::BadHex;
    }
    q += 4;
    AppendUtf8(out, JoinSurrogate(cp, &q, end));
  }
}

/// Whether `key` names the all-letter ASCII `field` when ASCII case is
/// ignored and the Kelvin sign stands for k and the long s for s.
bool KeyFolds(std::string_view key, const char* field);

/// Output that drops everything, for strings that are only checked.
struct NullOut {
  void append(const char*, size_t) {}
};

/// A bounded buffer for keys. A key too long for it matches no field, as
/// every field name is far shorter.
struct KeyOut {
  char data[64];
  size_t size = 0;
  bool overflow = false;
  void append(const char* s, size_t n);
  std::string_view view() const { return std::string_view(data, size); }
};

/// The number, among the `n` store keys at `fields`, of the first that
/// `key` names when case is folded (KeyFolds); `n` when none does.
size_t FoldedFieldFor(std::string_view key, const std::string_view* fields,
                      size_t n);

/// The number of the field, among the store keys `fields` (literals, so
/// also C strings), that the key `key` fills: the one it spells exactly,
/// else the first it names when case is folded; fields.size() when none,
/// as for a key too long to keep. `Keys` is a contiguous range of
/// std::string_view; the exact search is inline, so that a fixed array of
/// keys known to the compiler is searched without a loop.
template <class Keys>
inline size_t FieldFor(const KeyOut& key, const Keys& fields) {
  if (key.overflow) return fields.size();
  std::string_view k = key.view();
  for (size_t i = 0; i < fields.size(); ++i)
    if (k == fields[i]) return i;
  return FoldedFieldFor(k, fields.data(), fields.size());
}

}  // namespace certlift

#endif  // CERTLIFT_JSON_TEXT_H_
