/*
 * Turns store records into compact JSON text and checks text for UTF-8 well-formedness.
 * EncodeStore walks the records in a fixed order, and a Writer appends each piece to one string
 * that it returns at the end. Keys and texts both pass through AppendString, which applies the
 * escaping style. Braces and commas are written by hand, so each call must state whether its key
 * is the first in its object.
 */
#include "store_json.h"

#include <cstdint>

namespace certlift {

namespace {

/// Decodes the UTF-8 character at `s[*i]`, moving *i past it; -1 if none
/// starts there.
long NextCodePoint(std::string_view s, size_t* i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(*i);
  // Continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up cannot start a character and give
  // length 0.
  int n = c < 0x80   ? 1
          : c < 0xC2 ? 0
          : c < 0xE0 ? 2
          : c < 0xF0 ? 3
          : c < 0xF5 ? 4
                     : 0;
  if (n == 0 || *i + n > s.size()) return -1;
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F.
  long cp = n == 1 ? c : c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(*i + k) & 0x3F);
  }
  // Smallest value allowed per length, which refuses overlong forms: E0 80 80 decodes to 0, below
  // 0x800. *i moves only after this check, so a failed call leaves it unchanged.
  static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
  *i += n;
  return cp;
}

// Writes exactly four hex digits, so `unit` must fit in 16 bits; higher bits would be dropped.
void AppendEscape(std::string* out, long unit) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    *out += kHex[(unit >> shift) & 15];
}

void AppendString(std::string* out, std::string_view s, bool escape_all) {
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (escape_all) {
      size_t at = i;
      long cp = NextCodePoint(s, &i);
      if (cp < 0) {  // not UTF-8: written raw, for the decoder to judge
        *out += s[at];
        i = at + 1;
      } else if (cp >= 0x10000) {
        // Characters past U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
        // then DE00.
        AppendEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
        AppendEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        AppendEscape(out, cp);
      }
      continue;
    }
    // Without full escaping, bytes from 0x80 up are copied unchanged, whether or not they form
    // valid UTF-8.
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      AppendEscape(out, c);
    } else {
      *out += static_cast<char>(c);
    }
    ++i;
  }
  *out += '"';
}

struct Writer {
  JsonStyle style;
  std::string out;

  void Key(std::string_view key, bool first) {
    if (!first) out += ',';
    std::string k(key);
    // Upper-casing comes before escaping, so the escapes spell the upper-case letters too.
    if (style.upper_case_keys)
      for (char& c : k)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    AppendString(&out, k, style.escape_everything);
    out += ':';
  }
  void Text(std::string_view key, certlift::TextView text, bool first = false) {
    Key(key, first);
    AppendString(&out, text, style.escape_everything);
  }
  void Texts(std::string_view key,
             const std::vector<certlift::TextView>& texts) {
    Key(key, false);
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      AppendString(&out, texts[i], style.escape_everything);
    }
    out += ']';
  }
  void Entry(const Certificate& c) {
    out += "{";
    Key("domain", true);
    out += "{";
    Text("main", c.Domain.Main, true);
    Texts("sans", c.Domain.Sans);
    out += "}";
    Text("certificate", c.Certificate);
    Text("key", c.Key);
    Text("Store", c.Store);
    out += "}";
  }
};

}  // namespace

std::string EncodeStore(const ACME& acme, JsonStyle style) {
  Writer w{style, {}};
  const Myresolver& r = acme.Myresolver;
  const Account& a = r.Account;
  w.out += "{";
  w.Key("myresolver", true);
  w.out += "{";
  w.Key("Account", true);
  w.out += "{";
  w.Text("Email", a.Email, true);
  w.Key("Registration", false);
  w.out += "{";
  w.Key("body", true);
  w.out += "{";
  w.Text("status", a.Registration.Body.Status, true);
  w.Texts("contact", a.Registration.Body.Contact);
  w.out += "}";
  w.Text("uri", a.Registration.URI);
  w.out += "}";
  w.Text("PrivateKey", a.PrivateKey);
  w.Text("KeyType", a.KeyType);
  w.out += "}";
  w.Key("Certificates", false);
  w.out += "[";
  for (size_t i = 0; i < r.Certificates.size(); ++i) {
    if (i) w.out += ',';
    w.Entry(r.Certificates[i]);
  }
  w.out += "]}}";
  return w.out;
}

// Empty text passes, since the loop never runs.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (NextCodePoint(text, &i) < 0) return false;
  return true;
}

}  // namespace certlift
