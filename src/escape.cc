#include "escape.h"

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

}  // namespace

void AppendEscaped(std::string_view text, bool quotes, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next = i + 1 < text.size() ? text[i + 1] : 0;
    char letter = EscapeLetter(c);
    if (letter && (quotes || (c != '"' && c != '\\'))) {
      *out += '\\';
      *out += letter;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex("\\x", c, out);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080 to U+009F, the second block of control characters.
      AppendHex("\\u00", next, out);
      ++i;
    } else {
      *out += static_cast<char>(c);
    }
  }
}

}  // namespace certlift
