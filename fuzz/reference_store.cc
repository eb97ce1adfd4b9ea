// The second decoder: first the whole content is read into a tree of JSON
// values, each with the byte where it starts, so that any syntax fault is
// found before the records are looked at; then the tree is walked in
// document order along the members that fill records, and the first value
// of the wrong kind ends the walk.

#include "reference_store.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace certlift::reference {
namespace {

/// Most objects and arrays that may be open at once.
constexpr int kDeepest = 10000;

// Appended for a byte that begins no well-formed character and for a surrogate escape without its
// partner, so decoded text and keys always end up as well-formed UTF-8.
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

/// One JSON value and where it starts in the content.
struct Json {
  enum Type { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Type type = kNull;
  // Offset of the value's first byte, after any whitespace before it; a type mismatch reports this
  // position.
  size_t at = 0;
  std::string text;                // kString: the text, escapes resolved
  std::vector<Json> items;         // kArray: the elements; kObject: the values
  // Runs parallel to items: names[m] is the key of items[m]. Repeated keys are all kept, in the
  // order written. For anything but an object it stays empty, so the loops that fill records do
  // nothing on null.
  std::vector<std::string> names;  // kObject: the keys, escapes resolved
};

/// Appends the UTF-8 form of the code point `cp`.
void PutCodePoint(uint32_t cp, std::string* out) {
  auto put = [out](uint32_t byte) { *out += static_cast<char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6);
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits. For U+20AC, 0x20AC >> 12 is 2, giving E2; the middle six
    // bits are 2, giving 82; the low six are 0x2C, giving AC.
    put(0xE0 | cp >> 12);
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18);
    put(0x80 | (cp >> 12 & 0x3F));
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

/// The length of the well-formed UTF-8 character that starts at s[i], or 0
/// if none does (a stray byte, a cut-off character, an overlong form, a
/// surrogate or a code point beyond U+10FFFF).
size_t CharacterAt(std::string_view s, size_t i) {
  // The caller must ensure i < s.size(). An ASCII byte also yields 0 here, so String handles those
  // before it asks.
  unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t length;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // Indexed by length: the least code point that needs that many bytes. The bytes C0 AF decode to
  // 0x2F, which is below 0x80, so this two-byte form is refused as overlong.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length]) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return length;
}

/// Reads the content into a tree of Json values.
class Reader {
 public:
  explicit Reader(std::string_view content) : s_(content) {}

  /// Reads the one value the content must consist of.
  bool Document(Json* root, std::string* err) {
    // Must be set before any reading starts, since Fail writes its message through this pointer.
    err_ = err;
    if (!Value(0, root)) return false;
    Space();
    // Content after the value is a fault, so "1 2" fails at byte 2.
    if (i_ != s_.size()) return Fail("end of input");
    return true;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // False at the end of the content, so callers can test for a character without a bounds check of
  // their own.
  bool At(char c) const { return !AtEnd() && s_[i_] == c; }

  void Space() {
    while (At(' ') || At('\t') || At('\r') || At('\n')) ++i_;
  }

  /// The syntax failure for what stands at the current byte.
  bool Fail(const std::string& expected) {
    // The message takes its offset from i_, so a caller must still be standing on the offending
    // byte when it calls this. The result is always false, which lets callers return it directly.
    std::string found;
    if (AtEnd()) {
      found = "end of input";
    } else {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Printable ASCII is quoted as it stands and other bytes are shown in hex, so a newline
      // appears as "byte 0x0A".
      if (c >= 0x20 && c < 0x7F) {
        found = std::string("'") + static_cast<char>(c) + "'";
      } else {
        char hex[8];
        snprintf(hex, sizeof(hex), "%02X", c);
        found = std::string("byte 0x") + hex;
      }
    }
    *err_ = "syntax error at byte " + std::to_string(i_) + ": unexpected " +
            found + ", expected " + expected;
    // A leading byte-order mark is neither whitespace nor the start of a value, so reading stops
    // at byte 0 and the message gains this hint.
    if (i_ == 0 && s_.starts_with("\xEF\xBB\xBF"))
      *err_ += " (a byte-order mark is not allowed)";
    return false;
  }

  /// Reads a value (and the whitespace before it); `depth` objects and
  /// arrays are open around it.
  bool Value(int depth, Json* v) {
    Space();
    // Taken after Space, so the offset points at the value itself and not at the whitespace before
    // it.
    v->at = i_;
    if (AtEnd()) return Fail("a value");
    char c = s_[i_];
    if (c == '{') return Object(depth, v);
    if (c == '[') return Array(depth, v);
    if (c == '"') {
      v->type = Json::kString;
      return String(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = Json::kBoolean;
      return Word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->type = Json::kNull;
      return Word("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      v->type = Json::kNumber;
      return Number();
    }
    return Fail("a value");
  }

  bool Object(int depth, Json* v) {
    // Tested before the bracket is consumed, so the failure points at it. The outermost container
    // has depth 0, so depths 0 to 9999 are accepted and the 10001st open bracket is refused. This
    // also bounds the recursion through Value.
    if (depth == kDeepest)
      return Fail("at most 10000 levels of nested objects and arrays");
    v->type = Json::kObject;
    ++i_;
    Space();
    if (At('}')) {
      ++i_;
      return true;
    }
    for (bool first = true;; first = false) {
      // After a comma a key is required, so {"a":1,} fails at the closing brace; first only
      // decides whether the message mentions '}' as a choice.
      if (!At('"')) return Fail(first ? "a string key or '}'" : "a string key");
      v->names.emplace_back();
      if (!String(&v->names.back())) return false;
      Space();
      if (!At(':')) return Fail("':'");
      ++i_;
      v->items.emplace_back();
      // The pointer to the new element stays valid during the nested call, because that call grows
      // only the child's vectors and never v->items.
      if (!Value(depth + 1, &v->items.back())) return false;
      Space();
      if (At('}')) {
        ++i_;
        return true;
      }
      if (!At(',')) return Fail("',' or '}'");
      ++i_;
      Space();
    }
  }

  bool Array(int depth, Json* v) {
    if (depth == kDeepest)
      return Fail("at most 10000 levels of nested objects and arrays");
    v->type = Json::kArray;
    ++i_;
    Space();
    if (At(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      // There is no test for ']' after a comma, so "[1,]" goes on to Value, which fails at the
      // bracket with "a value" expected.
      v->items.emplace_back();
      if (!Value(depth + 1, &v->items.back())) return false;
      Space();
      if (At(']')) {
        ++i_;
        return true;
      }
      if (!At(',')) return Fail("',' or ']'");
      ++i_;
    }
  }

  /// Reads `word` letter by letter.
  bool Word(const std::string& word) {
    // Checking one letter at a time puts the failure on the first wrong letter: "nulx" fails at
    // byte 3, with 'l' expected. Letters after a complete word are left for the caller to refuse.
    for (char letter : word) {
      if (!At(letter))
        return Fail("'" + std::string(1, letter) + "' of " + word);
      ++i_;
    }
    return true;
  }

  bool Digits() {
    // At least one digit is required, so "1." and "1e" fail just after their last character.
    if (AtEnd() || s_[i_] < '0' || s_[i_] > '9') return Fail("a digit");
    while (!AtEnd() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }

  bool Number() {
    if (At('-')) ++i_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // by whoever expects a comma, a bracket or the end. The digits are not stored, since the
    // records need only the kind of a number.
    if (At('0')) {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!Digits()) return false;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  /// Reads four hex digits into `unit`.
  bool Hex(uint32_t* unit) {
    *unit = 0;
    for (int k = 0; k < 4; ++k) {
      // i_ moves on only past a good digit, so a failure names the exact byte that is not hex.
      int digit = AtEnd() ? -1 : HexDigit(s_[i_]);
      if (digit < 0) return Fail("a hex digit");
      *unit = *unit * 16 + digit;
      ++i_;
    }
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  /// Whether the escape of a low surrogate, "\uDC00" to "\uDFFF", stands
  /// at byte `at`; sets `unit` to it.
  bool LowSurrogateAt(size_t at, uint32_t* unit) const {
    // `at` is never beyond the end of the content, so the subtraction cannot wrap. This only looks
    // ahead: it neither moves i_ nor reports a fault, so a malformed second escape is diagnosed
    // later, when it is read in its own right.
    if (s_.size() - at < 6 || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    *unit = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      int digit = HexDigit(s_[k]);
      if (digit < 0) return false;
      *unit = *unit * 16 + digit;
    }
    return *unit >= 0xDC00 && *unit <= 0xDFFF;
  }

  /// Reads a string from its opening quote on.
  bool String(std::string* out) {
    // The caller has already seen the opening quote. Text is appended to out, so callers pass a
    // string that is still empty.
    ++i_;
    for (;;) {
      if (AtEnd()) return Fail("'\"' to end the string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!Escape(out)) return false;
      } else if (c < 0x20) {
        return Fail("an escape in place of a control byte");
      } else if (c < 0x80) {
        *out += static_cast<char>(c);
        ++i_;
      } else if (size_t n = CharacterAt(s_, i_)) {
        out->append(s_.substr(i_, n));
        i_ += n;
      } else {
        *out += kReplacement;
        // Skips a single byte, not the whole broken sequence, so the bytes E2 82 before a closing
        // quote become two replacement characters.
        ++i_;
      }
    }
  }

  /// Reads an escape after its backslash.
  bool Escape(std::string* out) {
    if (AtEnd()) return Fail("an escape");
    const std::pair<char, char> simple[] = {
        {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
        {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    // The pairs map the letter written after the backslash to the byte it means; "u" is not among
    // them and is handled below.
    for (auto [written, meant] : simple) {
      if (s_[i_] == written) {
        *out += meant;
        ++i_;
        return true;
      }
    }
    if (s_[i_] != 'u') return Fail("one of \"\\/bfnrtu after '\\'");
    ++i_;
    uint32_t unit;
    if (!Hex(&unit)) return false;
    uint32_t low;
    if (unit >= 0xD800 && unit <= 0xDBFF && LowSurrogateAt(i_, &low)) {
      PutCodePoint(0x10000 + ((unit - 0xD800) << 10 | (low - 0xDC00)), out);
      i_ += 6;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      *out += kReplacement;
    } else {
      PutCodePoint(unit, out);
    }
    return true;
  }

  std::string_view s_;
  // The next byte to read, and the offset Fail reports. It never passes the end of the content,
  // because it advances only over bytes already checked to be there.
  size_t i_ = 0;
  std::string* err_ = nullptr;
};

/// Whether `key` names `field` once ASCII letters are taken without regard
/// to case, the Kelvin sign as k and the long s as s.
bool FoldedEqual(std::string_view key, std::string_view field) {
  std::string folded;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // The Kelvin sign takes three bytes in UTF-8 and the long s two. The extra steps of 2 and 1
    // add to the loop's own increment. substr cuts short near the end, so a partial sequence
    // simply does not match.
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 1;
    } else {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // The field names are ASCII literals, so lowering A to Z is enough on this side.
  std::string lowered;
  for (char c : field)
    lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return folded == lowered;
}

/// The position in `fields` of the one that `key` names, or -1: an exact
/// match first, else a folded one.
int FieldFor(const std::string& key,
             std::initializer_list<const char*> fields) {
  // The first pass covers all fields before any folding is tried, so an exact name wins over an
  // earlier field that is merely equal when folded. The callers switch on the returned position,
  // so the order of a list and its case labels must change together.
  int at = 0;
  for (const char* field : fields) {
    if (key == field) return at;
    ++at;
  }
  at = 0;
  for (const char* field : fields) {
    if (FoldedEqual(key, field)) return at;
    ++at;
  }
  return -1;
}

/// Fills the records from a tree that is well formed; stops at the first
/// value of the wrong kind in document order.
class Filler {
 public:
  // Shares the err string with the Reader, which is finished by then; it is written only on a
  // mismatch.
  explicit Filler(std::string* err) : err_(err) {}

  bool Acme(const Json& v, ACME* out) {
    *out = {};
    if (!IsRecord(v, "")) return false;
    // Members are visited in the order written, not in field order, so the fault reported is the
    // first in the content. A repeated member is filled again from scratch, as each filler resets
    // its target first, so the last one wins.
    for (size_t m = 0; m < v.names.size(); ++m) {
      if (FieldFor(v.names[m], {"myresolver"}) == 0 &&
          !Resolver(v.items[m], "Myresolver", &out->Myresolver))
        return false;
    }
    return true;
  }

 private:
  static const char* KindOf(const Json& v) {
    // The names go into the mismatch message after "found", so they are part of the text that can
    // be compared.
    switch (v.type) {
      case Json::kNull:
        return "null";
      case Json::kBoolean:
        return "boolean";
      case Json::kNumber:
        return "number";
      case Json::kString:
        return "string";
      case Json::kArray:
        return "array";
      case Json::kObject:
        return "object";
    }
    return "?";
  }

  static std::string Member(const std::string& path, const char* name) {
    return path.empty() ? name : path + "." + name;
  }

  static std::string Element(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
  }

  // Reports the start of the offending value, for example "Myresolver.Account.Email expects text,
  // found number". The result is always false, so callers can return it directly.
  bool Mismatch(const Json& v, const std::string& path, const char* type) {
    *err_ = "type mismatch at byte " + std::to_string(v.at) + ": " +
            (path.empty() ? "the top level" : path) + " expects " + type +
            ", found " + KindOf(v);
    return false;
  }

  /// Whether `v` may fill a record: an object, or null for an empty one.
  bool IsRecord(const Json& v, const std::string& path) {
    // Null passes here and, having no members, leaves the record in the empty state its filler has
    // just set.
    if (v.type == Json::kObject || v.type == Json::kNull) return true;
    return Mismatch(v, path, "a record");
  }

  bool Text(const Json& v, const std::string& path, std::string* out) {
    // Clearing comes before the null test, so a later null erases an earlier value:
    // {"Email":"a","Email":null} leaves Email empty.
    out->clear();
    if (v.type == Json::kNull) return true;
    if (v.type != Json::kString) return Mismatch(v, path, "text");
    *out = v.text;
    return true;
  }

  bool Texts(const Json& v, const std::string& path,
             std::vector<std::string>* out) {
    out->clear();
    if (v.type == Json::kNull) return true;
    if (v.type != Json::kArray) return Mismatch(v, path, "a list");
    for (size_t e = 0; e < v.items.size(); ++e) {
      // The element is added before it is read, so a null still takes a place: [null,"a"] gives an
      // empty string and then "a".
      out->emplace_back();
      if (!Text(v.items[e], Element(path, e), &out->back())) return false;
    }
    return true;
  }

  bool Resolver(const Json& v, const std::string& path, Myresolver* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      // A key that matches neither name yields -1 and falls through the switch, so unknown members
      // are skipped whatever their kind.
      switch (FieldFor(v.names[m], {"Account", "Certificates"})) {
        case 0:
          if (!AccountRecord(value, Member(path, "Account"), &out->Account))
            return false;
          break;
        case 1:
          if (!Entries(value, Member(path, "Certificates"), &out->Certificates))
            return false;
          break;
      }
    }
    return true;
  }

  bool AccountRecord(const Json& v, const std::string& path, Account* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      bool ok = true;
      switch (FieldFor(v.names[m],
                       {"Email", "Registration", "PrivateKey", "KeyType"})) {
        case 0:
          ok = Text(value, Member(path, "Email"), &out->Email);
          break;
        case 1:
          // A nested record gets the path extended by its own name, so a fault deep inside is
          // reported with the full route from Myresolver.
          ok = RegistrationRecord(value, Member(path, "Registration"),
                                  &out->Registration);
          break;
        case 2:
          ok = Text(value, Member(path, "PrivateKey"), &out->PrivateKey);
          break;
        case 3:
          ok = Text(value, Member(path, "KeyType"), &out->KeyType);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool RegistrationRecord(const Json& v, const std::string& path,
                          Registration* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      bool ok = true;
      // Keys are matched by these names, but the path uses the names of the record's fields, so a
      // number under "uri" is reported as "Myresolver.Account.Registration.URI".
      switch (FieldFor(v.names[m], {"body", "uri"})) {
        case 0:
          ok = BodyRecord(value, Member(path, "Body"), &out->Body);
          break;
        case 1:
          ok = Text(value, Member(path, "URI"), &out->URI);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool BodyRecord(const Json& v, const std::string& path, Body* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      bool ok = true;
      switch (FieldFor(v.names[m], {"status", "contact"})) {
        case 0:
          ok = Text(value, Member(path, "Status"), &out->Status);
          break;
        case 1:
          // Contact may be null, which gives an empty list, but a single string is a mismatch and
          // is not taken as a list of one.
          ok = Texts(value, Member(path, "Contact"), &out->Contact);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool Entries(const Json& v, const std::string& path,
               std::vector<Certificate>* out) {
    out->clear();
    if (v.type == Json::kNull) return true;
    if (v.type != Json::kArray) return Mismatch(v, path, "a list");
    for (size_t e = 0; e < v.items.size(); ++e) {
      out->emplace_back();
      // The index enters the path, counted from 0, so a fault in the third entry's key is reported
      // under "Myresolver.Certificates[2].Key". Entries before it stay in the list, along with the
      // one being filled.
      if (!Entry(v.items[e], Element(path, e), &out->back())) return false;
    }
    return true;
  }

  bool Entry(const Json& v, const std::string& path, Certificate* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      bool ok = true;
      // "certificate" here is the text member of one entry; the list itself is matched as
      // "Certificates" in Resolver.
      switch (FieldFor(v.names[m], {"domain", "certificate", "key", "Store"})) {
        case 0:
          ok = DomainRecord(value, Member(path, "Domain"), &out->Domain);
          break;
        case 1:
          ok = Text(value, Member(path, "Certificate"), &out->Certificate);
          break;
        case 2:
          ok = Text(value, Member(path, "Key"), &out->Key);
          break;
        case 3:
          ok = Text(value, Member(path, "Store"), &out->Store);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool DomainRecord(const Json& v, const std::string& path, Domain* out) {
    *out = {};
    if (!IsRecord(v, path)) return false;
    for (size_t m = 0; m < v.names.size(); ++m) {
      const Json& value = v.items[m];
      bool ok = true;
      // Main and Sans are independent: either may be absent and then stays empty from the reset
      // above.
      switch (FieldFor(v.names[m], {"main", "sans"})) {
        case 0:
          ok = Text(value, Member(path, "Main"), &out->Main);
          break;
        case 1:
          ok = Texts(value, Member(path, "Sans"), &out->Sans);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  std::string* err_;
};

/// Collects the first difference between two sets of records.
struct Differ {
  // Empty means no difference so far. Both Text and Size write it only while it is empty, so later
  // calls cannot replace the first finding.
  std::string first;

  void Text(const std::string& path, const std::string& a,
            const std::string& b) {
    if (first.empty() && a != b)
      first = path + ": \"" + a + "\" against \"" + b + "\"";
  }

  void Texts(const std::string& path, const std::vector<std::string>& a,
             const std::vector<std::string>& b) {
    // Lengths come first, so lists of different length are reported by their sizes and not by an
    // element. The loop then covers only the indices both lists have.
    Size(path, a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      Text(path + "[" + std::to_string(i) + "]", a[i], b[i]);
  }

  void Size(const std::string& path, size_t a, size_t b) {
    if (first.empty() && a != b)
      first = path + ": " + std::to_string(a) + " elements against " +
              std::to_string(b);
  }
};

}  // namespace

// Returns true with acme filled, or false with the reason in err. A syntax fault leaves acme
// untouched, since the tree must be complete before filling starts; a value of the wrong kind
// leaves it partly filled. On success err is not written.
bool Decode(std::string_view content, ACME* acme, std::string* err) {
  Json root;
  if (!Reader(content).Document(&root, err)) return false;
  return Filler(err).Acme(root, acme);
}

// Returns an empty string when the records are equal, otherwise a line naming the first field that
// differs, with both values. The order of the calls below decides which difference counts as
// first: the account, then the number of certificates, then each certificate in turn.
std::string FirstDifference(const ACME& a, const ACME& b) {
  Differ d;
  const Account& x = a.Myresolver.Account;
  const Account& y = b.Myresolver.Account;
  d.Text("Account.Email", x.Email, y.Email);
  d.Text("Account.Registration.Body.Status", x.Registration.Body.Status,
         y.Registration.Body.Status);
  d.Texts("Account.Registration.Body.Contact", x.Registration.Body.Contact,
          y.Registration.Body.Contact);
  d.Text("Account.Registration.URI", x.Registration.URI, y.Registration.URI);
  d.Text("Account.PrivateKey", x.PrivateKey, y.PrivateKey);
  d.Text("Account.KeyType", x.KeyType, y.KeyType);
  const std::vector<Certificate>& p = a.Myresolver.Certificates;
  const std::vector<Certificate>& q = b.Myresolver.Certificates;
  d.Size("Certificates", p.size(), q.size());
  for (size_t i = 0; i < p.size() && i < q.size(); ++i) {
    std::string at = "Certificates[" + std::to_string(i) + "]";
    d.Text(at + ".Domain.Main", p[i].Domain.Main, q[i].Domain.Main);
    d.Texts(at + ".Domain.Sans", p[i].Domain.Sans, q[i].Domain.Sans);
    d.Text(at + ".Certificate", p[i].Certificate, q[i].Certificate);
    d.Text(at + ".Key", p[i].Key, q[i].Key);
    d.Text(at + ".Store", p[i].Store, q[i].Store);
  }
  // Catches records that compare unequal although no field listed above differs, so a field that
  // == covers but this list lacks still gives a non-empty result.
  if (d.first.empty() && !(a == b)) d.first = "records differ";
  return d.first;
}

}  // namespace certlift::reference
