// Decoding of the store's JSON text into the store records.
//
// One pass over the content, without recursion: open objects and arrays are
// kept on an explicit stack, one bit per level for the skipped ones and a
// frame per level for the few that fill a record or a list. Texts that need
// no rewriting are views into the content; the others are built in the
// record's arena.

#include "acme.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <bit>
#include <string>

#if defined(__SSE2__) || defined(_M_X64) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define CERTLIFT_SSE2 1
#endif

namespace certlift {
namespace {

/// Deepest nesting of objects and arrays accepted, the top level included.
constexpr int kMaxDepth = 10000;

/// Deepest nesting of containers that fill records or lists.
constexpr int kMaxTyped = 8;

/// What a JSON value fills.
enum Kind {
  kSkip,  // nothing: the value is only checked
  kText,
  kTextList,
  kCertList,
  kACME,
  kMyresolver,
  kAccount,
  kRegistration,
  kBody,
  kCertificate,
  kDomain,
};

/// A destination for one value: its kind and the field it fills.
struct Slot {
  Kind kind;
  void* target;
};

/// A record field as the store names it.
struct Member {
  const char* key;   // the JSON key
  const char* name;  // the field's name, for failure messages
  Slot slot;
};

bool IsRecord(Kind kind) { return kind >= kACME; }
bool IsList(Kind kind) { return kind == kTextList || kind == kCertList; }

/// Fills `out` with the fields of the record `rec`; returns their number.
int Members(Slot rec, Member out[4]) {
  switch (rec.kind) {
    case kACME: {
      ACME* a = static_cast<ACME*>(rec.target);
      out[0] = {"myresolver", "Myresolver", {kMyresolver, &a->Myresolver}};
      return 1;
    }
    case kMyresolver: {
      Myresolver* m = static_cast<Myresolver*>(rec.target);
      out[0] = {"Account", "Account", {kAccount, &m->Account}};
      out[1] = {"Certificates", "Certificates", {kCertList, &m->Certificates}};
      return 2;
    }
    case kAccount: {
      Account* a = static_cast<Account*>(rec.target);
      out[0] = {"Email", "Email", {kText, &a->Email}};
      out[1] = {
          "Registration", "Registration", {kRegistration, &a->Registration}};
      out[2] = {"PrivateKey", "PrivateKey", {kText, &a->PrivateKey}};
      out[3] = {"KeyType", "KeyType", {kText, &a->KeyType}};
      return 4;
    }
    case kRegistration: {
      Registration* r = static_cast<Registration*>(rec.target);
      out[0] = {"body", "Body", {kBody, &r->Body}};
      out[1] = {"uri", "URI", {kText, &r->URI}};
      return 2;
    }
    case kBody: {
      Body* b = static_cast<Body*>(rec.target);
      out[0] = {"status", "Status", {kText, &b->Status}};
      out[1] = {"contact", "Contact", {kTextList, &b->Contact}};
      return 2;
    }
    case kCertificate: {
      Certificate* c = static_cast<Certificate*>(rec.target);
      out[0] = {"domain", "Domain", {kDomain, &c->Domain}};
      out[1] = {"certificate", "Certificate", {kText, &c->Certificate}};
      out[2] = {"key", "Key", {kText, &c->Key}};
      out[3] = {"Store", "Store", {kText, &c->Store}};
      return 4;
    }
    case kDomain: {
      Domain* d = static_cast<Domain*>(rec.target);
      out[0] = {"main", "Main", {kText, &d->Main}};
      out[1] = {"sans", "Sans", {kTextList, &d->Sans}};
      return 2;
    }
    default:
      return 0;
  }
}

/// Empties the field behind `slot`, so that a repeated key or a null leaves
/// only what the last occurrence says.
void Clear(Slot slot) {
  switch (slot.kind) {
    case kText:
      *static_cast<Text*>(slot.target) = Text();
      break;
    case kTextList:
      static_cast<std::vector<Text>*>(slot.target)->clear();
      break;
    case kCertList:
      static_cast<std::vector<Certificate>*>(slot.target)->clear();
      break;
    case kACME:
      static_cast<ACME*>(slot.target)->Myresolver = {};
      break;
    case kMyresolver:
      *static_cast<Myresolver*>(slot.target) = {};
      break;
    case kAccount:
      *static_cast<Account*>(slot.target) = {};
      break;
    case kRegistration:
      *static_cast<Registration*>(slot.target) = {};
      break;
    case kBody:
      *static_cast<Body*>(slot.target) = {};
      break;
    case kCertificate:
      *static_cast<Certificate*>(slot.target) = {};
      break;
    case kDomain:
      *static_cast<Domain*>(slot.target) = {};
      break;
    case kSkip:
      break;
  }
}

const char* Expected(Kind kind) {
  if (kind == kText) return "text";
  return IsList(kind) ? "a list" : "a record";
}

char Lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

/// Whether `key` names the all-letter ASCII `field` when ASCII case is
/// ignored and the Kelvin sign stands for k and the long s for s.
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

/// Whether `c` ends a plain run of string bytes: a quote, a backslash, a
/// control byte or a byte outside ASCII.
bool IsSpecial(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

/// Returns the first byte in [p, end) for which IsSpecial holds, or end.
const char* FindSpecial(const char* p, const char* end) {
#ifdef CERTLIFT_SSE2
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

/// Returns the length of the valid UTF-8 sequence of a non-ASCII character
/// starting at `p`: shortest form, no surrogate, at most U+10FFFF. Returns 0
/// if none starts there.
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

/// Reads four hex digits at `p` into `cp`; false if one is not a hex digit,
/// with `bad` at it.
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

/// Output that drops everything, for strings that are only checked.
struct NullOut {
  void append(const char*, size_t) {}
};

/// A bounded buffer for keys that need rewriting. A key too long for it
/// matches no field, as every field name is far shorter.
struct KeyOut {
  char data[64];
  size_t size = 0;
  bool overflow = false;
  void append(const char* s, size_t n) {
    if (overflow || n > sizeof(data) - size) {
      overflow = true;
      return;
    }
    memcpy(data + size, s, n);
    size += n;
  }
};

/// The decoder's state over one content.
class Parser {
 public:
  Parser(std::string_view content, ACME* acme, std::string* err)
      : begin_(content.data()),
        p_(content.data()),
        end_(content.data() + content.size()),
        acme_(acme),
        err_(err) {}

  /// Decodes the whole content; see DecodeStore.
  bool Parse();

 private:
  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  /// Sets the syntax failure for the byte at p_ (or the end of input).
  bool Unexpected(const char* expected);
  bool UnexpectedAt(const char* at, const char* expected) {
    p_ = at;
    return Unexpected(expected);
  }

  /// Notes a value of JSON kind `found` for `slot` unless it fits; only the
  /// first misfit is kept. Returns whether the value fills `slot`.
  bool Fits(Slot slot, bool fits, const char* found);

  bool Open(bool is_array, Slot slot);
  void Close() {
    --depth_;
    if (typed_ > depth_) typed_ = depth_;
  }
  bool InArray() const {
    return (nesting_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1;
  }

  /// Appends an element to the innermost list, if one is being filled, and
  /// returns the slot for it.
  Slot NextElement();

  /// Reads a member's key and colon at p_; sets `slot` to the field it
  /// fills. `expected` describes what must stand at p_.
  bool ReadKey(Slot* slot, const char* expected);

  /// Scans the rest of a string after its opening quote while it needs no
  /// rewriting. Returns 1 with p_ after the closing quote, 0 with p_ at the
  /// first byte to rewrite, or -1 after a syntax failure.
  int ScanPlain();

  /// Resolves the rest of a string from p_ up to and past its closing quote
  /// into `out`.
  template <class Out>
  bool Unescape(Out* out);

  bool ReadText(Text* text);
  bool SkipString() {
    ++p_;
    NullOut out;
    return Unescape(&out);
  }
  bool SkipNumber();
  bool SkipLiteral(const char* word);

  const char* begin_;
  const char* p_;
  const char* end_;
  ACME* acme_;
  std::string* err_;

  /// Open containers; bit i of nesting_ is set if level i is an array.
  int depth_ = 0;
  uint64_t nesting_[(kMaxDepth + 63) / 64] = {};

  /// The outermost `typed_` levels fill records or lists; frames_ holds them.
  struct Frame {
    Slot slot;
    const char* member;  // records: the field being read
  };
  int typed_ = 0;
  Frame frames_[kMaxTyped];

  bool mismatch_ = false;
  std::string mismatch_msg_;
};

bool Parser::Unexpected(const char* expected) {
  std::string what;
  if (p_ == end_) {
    what = "end of input";
  } else {
    unsigned char c = static_cast<unsigned char>(*p_);
    char buf[16];
    if (c >= 0x20 && c < 0x7F)
      snprintf(buf, sizeof(buf), "'%c'", c);
    else
      snprintf(buf, sizeof(buf), "byte 0x%02X", c);
    what = buf;
  }
  *err_ = "syntax error at byte " + std::to_string(p_ - begin_) +
          ": unexpected " + what + ", expected " + expected;
  if (p_ == begin_ && end_ - p_ >= 3 && memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
    *err_ += " (a byte-order mark is not allowed)";
  return false;
}

bool Parser::Fits(Slot slot, bool fits, const char* found) {
  if (fits || slot.kind == kSkip) return fits;
  if (mismatch_) return false;
  mismatch_ = true;
  std::string path;
  for (int i = 0; i < typed_; ++i) {
    const Frame& f = frames_[i];
    if (f.slot.kind == kTextList || f.slot.kind == kCertList) {
      size_t size =
          f.slot.kind == kTextList
              ? static_cast<std::vector<Text>*>(f.slot.target)->size()
              : static_cast<std::vector<Certificate>*>(f.slot.target)->size();
      path += '[';
      path += std::to_string(size - 1);
      path += ']';
    } else {
      if (!path.empty()) path += ".";
      path += f.member;
    }
  }
  if (path.empty()) path = "the top level";
  mismatch_msg_ = "type mismatch at byte " + std::to_string(p_ - begin_) +
                  ": " + path + " expects " + Expected(slot.kind) + ", found " +
                  found;
  return false;
}

bool Parser::Open(bool is_array, Slot slot) {
  if (depth_ == kMaxDepth)
    return Unexpected("at most 10000 levels of nested objects and arrays");
  bool fits = is_array ? IsList(slot.kind) : IsRecord(slot.kind);
  if (Fits(slot, fits, is_array ? "array" : "object")) {
    // Only a level that fills something opens a fill, so the filled levels
    // stay the outermost ones.
    Clear(slot);
    frames_[depth_] = {slot, nullptr};
    typed_ = depth_ + 1;
  }
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  if (is_array)
    nesting_[depth_ / 64] |= bit;
  else
    nesting_[depth_ / 64] &= ~bit;
  ++depth_;
  ++p_;
  return true;
}

Slot Parser::NextElement() {
  if (typed_ < depth_) return {kSkip, nullptr};
  Slot list = frames_[depth_ - 1].slot;
  if (list.kind == kTextList) {
    auto* v = static_cast<std::vector<Text>*>(list.target);
    return {kText, &v->emplace_back()};
  }
  auto* v = static_cast<std::vector<Certificate>*>(list.target);
  return {kCertificate, &v->emplace_back()};
}

bool Parser::ReadKey(Slot* slot, const char* expected) {
  if (p_ == end_ || *p_ != '"') return Unexpected(expected);
  *slot = {kSkip, nullptr};
  if (typed_ < depth_) {
    if (!SkipString()) return false;
  } else {
    const char* start = ++p_;
    int plain = ScanPlain();
    if (plain < 0) return false;
    std::string_view key;
    KeyOut out;
    if (plain) {
      key = std::string_view(start, p_ - 1 - start);
    } else {
      out.append(start, p_ - start);
      if (!Unescape(&out)) return false;
      key = std::string_view(out.data, out.size);
    }
    Frame& frame = frames_[depth_ - 1];
    Member members[4];
    int n = Members(frame.slot, members);
    int found = -1;
    // The exact spelling first, then the folded one.
    for (int i = 0; i < n && found < 0 && !out.overflow; ++i)
      if (key == members[i].key) found = i;
    for (int i = 0; i < n && found < 0 && !out.overflow; ++i)
      if (KeyFolds(key, members[i].key)) found = i;
    if (found >= 0) {
      *slot = members[found].slot;
      frame.member = members[found].name;
    }
  }
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return Unexpected("':'");
  ++p_;
  return true;
}

int Parser::ScanPlain() {
  for (;;) {
    p_ = FindSpecial(p_, end_);
    if (p_ == end_) {
      Unexpected("'\"' to end the string");
      return -1;
    }
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return 1;
    }
    if (c < 0x80) return 0;  // a backslash or a control byte
    int n = Utf8Length(p_, end_);
    if (n == 0) return 0;
    p_ += n;
  }
}

template <class Out>
bool Parser::Unescape(Out* out) {
  for (;;) {
    const char* run = p_;
    p_ = FindSpecial(p_, end_);
    out->append(run, p_ - run);
    if (p_ == end_) return Unexpected("'\"' to end the string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      int n = Utf8Length(p_, end_);
      if (n > 0) {
        out->append(p_, n);
        p_ += n;
      } else {
        out->append("\xEF\xBF\xBD", 3);  // U+FFFD for the one bad byte
        ++p_;
      }
      continue;
    }
    if (c < 0x20) return Unexpected("an escape in place of a control byte");
    // A backslash.
    ++p_;
    if (p_ == end_) return Unexpected("an escape");
    char e = *p_++;
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return UnexpectedAt(p_ - 1, "one of \"\\/bfnrtu after '\\'");
    }
    if (simple) {
      out->append(simple, 1);
      continue;
    }
    uint32_t cp;
    const char* bad;
    if (!Hex4(p_, end_, &cp, &bad)) return UnexpectedAt(bad, "a hex digit");
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      // Only a high surrogate directly followed by an escaped low one makes a
      // character; otherwise the lone one is replaced and whatever follows is
      // read on its own.
      uint32_t low;
      if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' &&
          Hex4(p_ + 2, end_, &low, &bad) && low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    AppendUtf8(out, cp);
  }
}

bool Parser::ReadText(Text* text) {
  const char* start = ++p_;
  int plain = ScanPlain();
  if (plain < 0) return false;
  if (plain) {
    *text = Text(start, p_ - 1 - start);
    return true;
  }
  std::string& s = acme_->arena.emplace_back(start, p_ - start);
  if (!Unescape(&s)) return false;
  *text = s;
  return true;
}

bool Parser::SkipNumber() {
  auto digits = [this]() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  };
  if (*p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  return true;
}

bool Parser::SkipLiteral(const char* word) {
  for (const char* w = word; *w; ++w, ++p_) {
    if (p_ == end_ || *p_ != *w)
      return Unexpected((std::string("'") + *w + "' of " + word).c_str());
  }
  return true;
}

bool Parser::Parse() {
  Slot slot = {kACME, acme_};
  for (;;) {
    // A value for `slot` starts at p_.
    SkipSpace();
    if (p_ == end_) return Unexpected("a value");
    switch (*p_) {
      case '{':
        if (!Open(false, slot)) return false;
        SkipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          Close();
          break;
        }
        if (!ReadKey(&slot, "a string key or '}'")) return false;
        continue;
      case '[':
        if (!Open(true, slot)) return false;
        SkipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          Close();
          break;
        }
        slot = NextElement();
        continue;
      case '"':
        if (Fits(slot, slot.kind == kText, "string")) {
          if (!ReadText(static_cast<Text*>(slot.target))) return false;
        } else if (!SkipString()) {
          return false;
        }
        break;
      case 'n':
        if (!SkipLiteral("null")) return false;
        Clear(slot);
        break;
      case 't':
        Fits(slot, false, "boolean");
        if (!SkipLiteral("true")) return false;
        break;
      case 'f':
        Fits(slot, false, "boolean");
        if (!SkipLiteral("false")) return false;
        break;
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9'))
          return Unexpected("a value");
        Fits(slot, false, "number");
        if (!SkipNumber()) return false;
        break;
    }
    // The value is complete: close the containers it completes, up to the
    // next value.
    for (;;) {
      SkipSpace();
      if (depth_ == 0) {
        if (p_ != end_) return Unexpected("end of input");
        if (mismatch_) *err_ = mismatch_msg_;
        return !mismatch_;
      }
      bool in_array = InArray();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (in_array) {
          slot = NextElement();
        } else {
          SkipSpace();
          if (!ReadKey(&slot, "a string key")) return false;
        }
        break;
      }
      if (p_ < end_ && *p_ == (in_array ? ']' : '}')) {
        ++p_;
        Close();
        continue;
      }
      return Unexpected(in_array ? "',' or ']'" : "',' or '}'");
    }
  }
}

}  // namespace

bool DecodeStore(std::string_view content, ACME* acme, std::string* err) {
  Parser parser(content, acme, err);
  return parser.Parse();
}

}  // namespace certlift
