#include "cli/escape.h"

namespace certlift {

namespace {

/// The letter of the backslash escape that `c` has of its own, or 0.
char EscapeLetter(unsigned char c) {
  constexpr std::string_view kChars("\"\\\a\b\f\n\r\t\v");
  constexpr std::string_view kLetters("\"\\abfnrtv");
  size_t at = kChars.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : kLetters[at];
}

void AppendHex(std::string_view prefix, unsigned char c, std::string* out) {
  const char kHexDigits[] = "0123456789abcdef";
  *out += prefix;
  *out += kHexDigits[c >> 4];
  *out += kHexDigits[c & 0xf];
}

/// The length of the well-formed UTF-8 sequence of two to four bytes at the
/// start of `text` (no overlong form, surrogate or code point past
/// U+10FFFF), or 0 when there is none.
size_t SequenceLength(std::string_view text) {
  auto byte = [text](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  unsigned char lead = byte(0);
  size_t length = 0;
  // The range the second byte must lie in; the others are 0x80 to 0xbf.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

}  // namespace

void AppendEscaped(std::string_view text, bool quotes, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char letter = EscapeLetter(c);
    size_t sequence = c < 0x80 ? 0 : SequenceLength(text.substr(i));
    if (letter && (quotes || (c != '"' && c != '\\'))) {
      *out += '\\';
      *out += letter;
    } else if (c < 0x20 || c == 0x7f ||
               (sequence == 0 && c >= 0x80 && c <= 0x9f)) {
      // C0, DEL, and a byte of the C1 range on its own, which a terminal
      // may take for a control character of eight bits (0x9b opens a
      // command as ESC [ does).
      AppendHex("\\x", c, out);
    } else if (sequence == 2 && c == 0xc2 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      AppendHex("\\u00", static_cast<unsigned char>(text[i + 1]), out);
      ++i;
    } else if (sequence != 0) {
      out->append(text.substr(i, sequence));
      i += sequence - 1;
    } else {
      *out += static_cast<char>(c);
    }
  }
}

}  // namespace certlift
