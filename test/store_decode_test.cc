/*
 * Decodes JSON texts held in memory and checks what reaches the records, what each failure reports
 * and where the decoded texts live. A shared fixture holds the content, the record, the arena and
 * the error text, because decoded texts are views into the content or the arena and last only
 * until the next decode. Contents of up to 4096 bytes are also checked by DecodeStore in two
 * parts, so the small cases, failing ones included, test the cuts as well. The larger contents go
 * straight to the single pass and the readers.
 */
#include "store_decode.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>

namespace certlift {
namespace {

using namespace std::string_literals;

// A text taken from Entries() is a view, so a test must finish with it before it calls Decode or
// DecodeEntry again.
class StoreDecodeTest : public testing::Test {
 protected:
  /// Decodes `json` into acme_; the content is kept alive in json_.
  bool Decode(std::string json) {
    // The content moves into the fixture before decoding, since views into the parameter would
    // dangle once this method returns.
    json_ = std::move(json);
    // DecodeStore needs an empty record, and many tests decode several times, so record, arena and
    // error text all start afresh.
    acme_ = ACME();
    arena_.clear();
    err_.clear();
    return DecodeStore(json_, &acme_, &arena_, &err_);
  }

  /// Decodes a store holding one entry whose members are `members`.
  bool DecodeEntry(const std::string& members) {
    // The text before the members is 32 bytes long, so the first byte of `members` is byte 32 of
    // the content. Byte offsets expected in failure texts build on this.
    return Decode(R"({"myresolver":{"Certificates":[{)" + members + "}]}}");
  }

  const std::vector<Certificate>& Entries() const {
    return acme_.Myresolver.Certificates;
  }

  // Compares addresses, not characters: an equal text stored elsewhere does not count. Both ends
  // are tested, so a view running past the content fails.
  bool InContent(TextView t) const {
    return t.data() >= json_.data() &&
           t.data() + t.size() <= json_.data() + json_.size();
  }

  // The text must lie within one block; a view starting in one string of the arena and ending
  // outside it does not count.
  bool InArena(TextView t) const {
    for (const std::string& s : arena_)
      if (t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size())
        return true;
    return false;
  }

  std::string json_;
  ACME acme_;
  // A deque leaves its strings in place when more are appended, so views into earlier blocks stay
  // valid. A growing vector would move the string objects, and with them the characters of short
  // ones.
  std::deque<std::string> arena_;
  std::string err_;
};

TEST_F(StoreDecodeTest, FillsRecordsAndSkipsUnknownMembers) {
  // The member "other" has the inner shape of a resolver but not its key, so hidden.org must not
  // turn up among the entries. Unknown members appear at several depths to show that skipping
  // resumes at the right place.
  ASSERT_TRUE(Decode(R"({
    "version": 3,
    "other": {"Certificates": [{"domain": {"main": "hidden.org"}}]},
    "myresolver": {
      "Account": {
        "Email": "ops@example.org",
        "Registration": {
          "body": {"status": "valid", "contact": ["mailto:ops@example.org"],
                   "extra": [1, -2.5e3, true, false, null, {"a": []}]},
          "uri": "https://ca.example/acct/1"
        },
        "PrivateKey": "MIIEpAIBAAKCAQEA",
        "KeyType": "4096"
      },
      "Certificates": [
        {"domain": {"main": "shop.example.org",
                    "sans": ["a.example.org", "b.example.org"]},
         "certificate": "Y2VydA==", "key": "a2V5", "Store": "default",
         "unknown": {"nested": [{"x": null}]}},
        {"domain": {"main": "second.org"}, "certificate": "", "key": "eA=="}
      ]
    },
    "trailer": "x"
  })"));
  const Account& account = acme_.Myresolver.Account;
  EXPECT_EQ("ops@example.org", account.Email);
  EXPECT_EQ("valid", account.Registration.Body.Status);
  EXPECT_EQ(std::vector<TextView>{"mailto:ops@example.org"},
            account.Registration.Body.Contact);
  EXPECT_EQ("https://ca.example/acct/1", account.Registration.URI);
  EXPECT_EQ("MIIEpAIBAAKCAQEA", account.PrivateKey);
  EXPECT_EQ("4096", account.KeyType);

  ASSERT_EQ(2u, Entries().size());
  const Certificate& first = Entries()[0];
  EXPECT_EQ("shop.example.org", first.Domain.Main);
  EXPECT_EQ((std::vector<TextView>{"a.example.org", "b.example.org"}),
            first.Domain.Sans);
  EXPECT_EQ("Y2VydA==", first.Certificate);
  EXPECT_EQ("a2V5", first.Key);
  EXPECT_EQ("default", first.Store);
  const Certificate& second = Entries()[1];
  EXPECT_EQ("second.org", second.Domain.Main);
  EXPECT_TRUE(second.Domain.Sans.empty());
  // An empty text and a missing member read the same: "certificate" is given as "" here, while
  // "Store" is not given at all.
  EXPECT_EQ("", second.Certificate);
  EXPECT_EQ("eA==", second.Key);
  EXPECT_EQ("", second.Store);

  // Nothing needed rewriting, so every text views the content.
  EXPECT_TRUE(arena_.empty());
  EXPECT_TRUE(InContent(first.Domain.Sans[1]));
  EXPECT_TRUE(InContent(first.Certificate));
}

TEST_F(StoreDecodeTest, StoresWithoutEntries) {
  // A null in place of the store, the resolver or the list counts as having no entries. The last
  // content does hold an entry, but under a key that is not read.
  for (const char* json :
       {"null", " \t\r\nnull\n", "{}", R"({"myresolver":null})",
        R"({"myresolver":{}})", R"({"myresolver":{"Certificates":[]}})",
        R"({"myresolver":{"Certificates":null}})",
        R"({"other":{"Certificates":[{"domain":{"main":"a.org"}}]}})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(Decode(json)) << err_;
    EXPECT_TRUE(Entries().empty());
  }
}

// Two characters outside ASCII fold to ASCII letters: the Kelvin sign U+212A to k and the long s
// U+017F to s. Keys using them must match, while the look-alike dotless i and fullwidth K must
// not.
TEST_F(StoreDecodeTest, KeysMatchFieldsIgnoringCase) {
  // Which text field of the entry the key fills, or "" for none.
  struct Case {
    std::string key;
    std::string field;
  } cases[] = {
      {"key", "Key"},
      {"KEY", "Key"},
      {"kEy", "Key"},
      {"ke\\u0079", "Key"},  // an escaped letter
      {"\\u212Aey", "Key"},  // Kelvin sign, escaped
      {"\xE2\x84\xAA"
       "ey",
       "Key"},  // Kelvin sign, raw
      {"\\u212AEY", "Key"},
      {"CERTIFICATE", "Certificate"},
      {"Store", "Store"},
      {"store", "Store"},
      {"\\u017Ftore", "Store"},  // long s, escaped
      {"\xC5\xBF"
       "TORE",
       "Store"},            // long s, raw
      {"\\u017Fey", ""},    // long s is no k
      {"\\u212Atore", ""},  // Kelvin sign is no s
      {"certif\xC4\xB1"
       "cate",
       ""},  // dotless i
      {"\xEF\xBC\xAB"
       "ey",
       ""},  // fullwidth K
      {"\\u006B\\u0045\\u0079", "Key"},
      {"\\u006Bey" + std::string(100, 'y'), ""},  // longer than any field
      {"keys", ""},
      {"ke", ""},
      {"k ey", ""},
      {"key\\u0000", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(DecodeEntry("\"" + c.key + "\":\"v\"")) << err_;
    // A key that matches no field is skipped, yet its entry still counts.
    ASSERT_EQ(1u, Entries().size());
    const Certificate& e = Entries()[0];
    // The value is the same in each case, so the field that holds "v" tells which one the key
    // filled.
    std::string filled = e.Key == "v"           ? "Key"
                         : e.Certificate == "v" ? "Certificate"
                         : e.Store == "v"       ? "Store"
                                                : "";
    EXPECT_EQ(c.field, filled);
  }

  // Keys above and below the entry fold in the same way, here with capitals and with an escaped m
  // in "main".
  ASSERT_TRUE(Decode(
      R"({"MyResolver":{"CERTIFICATES":[{"Domain":{"\u006dAIN":"m","SANS":["s"]}}]}})"));
  ASSERT_EQ(1u, Entries().size());
  EXPECT_EQ("m", Entries()[0].Domain.Main);
  EXPECT_EQ(std::vector<TextView>{"s"}, Entries()[0].Domain.Sans);
}

TEST_F(StoreDecodeTest, RepeatedKeyKeepsLastOccurrence) {
  // "key" and "KEY" name one field, so they count as repeats of each other. A later null also
  // replaces: it empties the certificate that "c" had set.
  ASSERT_TRUE(
      DecodeEntry(R"("key":"a","KEY":"b","certificate":"c","certificate":null,)"
                  R"("domain":{"main":"m","sans":["x","y"]},)"
                  R"("domain":{"sans":["z"],"sans":["w"]})"))
      << err_;
  ASSERT_EQ(1u, Entries().size());
  const Certificate& e = Entries()[0];
  EXPECT_EQ("b", e.Key);
  EXPECT_EQ("", e.Certificate);
  EXPECT_EQ("", e.Domain.Main);  // the later record replaces the whole one
  // The repeat inside the second domain follows the same rule one level down: the list is replaced
  // by "w", not extended to "z", "w".
  EXPECT_EQ(std::vector<TextView>{"w"}, e.Domain.Sans);

  ASSERT_TRUE(Decode(R"({"myresolver":{"Certificates":[{},{}]},)"
                     R"("myresolver":{"Certificates":[{"key":"k"}]}})"));
  // The second "myresolver" replaces the first, so its one entry remains and not three.
  ASSERT_EQ(1u, Entries().size());
  EXPECT_EQ("k", Entries()[0].Key);
}

TEST_F(StoreDecodeTest, NullLeavesFieldsEmptyAndStaysInLists) {
  ASSERT_TRUE(Decode(R"({"myresolver":{"Account":null,"Certificates":[
      null,
      {"domain":{"main":null,"sans":[null,"b.org",null]},"certificate":null,
       "key":"k"},
      {"domain":null,"Store":null},
      {"domain":{"main":"m","sans":null}}]}})"))
      << err_;
  // A null element still takes its place in the list as an empty entry; dropping it would shift
  // the indexes of those after it.
  ASSERT_EQ(4u, Entries().size());
  const Certificate& empty = Entries()[0];
  EXPECT_EQ("", empty.Domain.Main);
  EXPECT_TRUE(empty.Domain.Sans.empty());
  EXPECT_EQ("", empty.Certificate);
  EXPECT_EQ("", empty.Key);
  EXPECT_EQ("", empty.Store);
  // Null texts inside a list become empty texts, so "b.org" keeps index 1.
  EXPECT_EQ((std::vector<TextView>{"", "b.org", ""}), Entries()[1].Domain.Sans);
  EXPECT_EQ("k", Entries()[1].Key);
  EXPECT_EQ("", Entries()[2].Domain.Main);
  EXPECT_EQ("m", Entries()[3].Domain.Main);
  EXPECT_TRUE(Entries()[3].Domain.Sans.empty());
}

TEST_F(StoreDecodeTest, SyntaxFailures) {
  struct Case {
    std::string json;
    // Offsets count from 0 and point at the byte that could not be accepted: in {"a":[1,]} the
    // closing bracket is byte 8. When input ends too early, the offset is the length of the
    // content, 6 for {"a":1 without its brace. A leading zero is a whole number by itself, so 01
    // fails at the 1, where a comma or brace was due.
    std::string error;
  } cases[] = {
      {"", "byte 0: unexpected end of input, expected a value"},
      {" \n\t", "byte 3: unexpected end of input, expected a value"},
      {"\xEF\xBB\xBF{}", "byte 0: unexpected byte 0xEF, expected a value"},
      {"\f{}", "byte 0: unexpected byte 0x0C, expected a value"},
      {"{} {}", "byte 3: unexpected '{', expected end of input"},
      {"null null", "byte 5: unexpected 'n', expected end of input"},
      {"{},", "byte 2: unexpected ',', expected end of input"},
      {"{\"a\":1}}", "byte 7: unexpected '}', expected end of input"},
      {"{", "byte 1: unexpected end of input, expected a string key or '}'"},
      {"{\"a\":1,}", "byte 7: unexpected '}', expected a string key"},
      {"{\"a\":[1,]}", "byte 8: unexpected ']', expected a value"},
      {"{'a':1}", "byte 1: unexpected ''', expected a string key or '}'"},
      {"{1:2}", "byte 1: unexpected '1', expected a string key or '}'"},
      {"{\"a\" 1}", "byte 5: unexpected '1', expected ':'"},
      {"{\"a\":1 \"b\":2}", "byte 7: unexpected '\"', expected ',' or '}'"},
      {"{\"a\":[1 2]}", "byte 8: unexpected '2', expected ',' or ']'"},
      {"{\"a\":1", "byte 6: unexpected end of input, expected ',' or '}'"},
      {"{\"a\":\"x", "byte 7: unexpected end of input, expected '\"'"},
      {"{\"a\":\"x\ny\"}", "byte 7: unexpected byte 0x0A, expected an escape"},
      {"{\"a\x01\":1}", "byte 3: unexpected byte 0x01"},
      {"{\"a\":\"\\x\"}", "byte 7: unexpected 'x', expected one of"},
      {"{\"a\":\"\\", "byte 7: unexpected end of input, expected an escape"},
      {"{\"a\":\"\\u12G4\"}", "byte 10: unexpected 'G', expected a hex digit"},
      {"{\"a\":\"\\uD800\\u12\"}",
       "byte 16: unexpected '\"', expected a hex digit"},
      {"{\"a\":01}", "byte 6: unexpected '1', expected ',' or '}'"},
      {"{\"a\":1.}", "byte 7: unexpected '}', expected a digit"},
      {"{\"a\":-}", "byte 6: unexpected '}', expected a digit"},
      {"{\"a\":1e}", "byte 7: unexpected '}', expected a digit"},
      {"{\"a\":1E+}", "byte 8: unexpected '}', expected a digit"},
      {"{\"a\":+1}", "byte 5: unexpected '+', expected a value"},
      {"{\"a\":.5}", "byte 5: unexpected '.', expected a value"},
      {"{\"a\":0x1}", "byte 6: unexpected 'x', expected ',' or '}'"},
      {"{\"a\":nul}", "byte 8: unexpected '}', expected 'l' of null"},
      {"{\"a\":True}", "byte 5: unexpected 'T', expected a value"},
      {"{\"a\":fals", "byte 9: unexpected end of input, expected 'e' of false"},
      // Inside the filled records as well.
      {"{\"myresolver\":{\"Certificates\":[{\"key\":\"a\tb\"}]}}",
       "byte 40: unexpected byte 0x09"},
      {"{\"myresolver\":{\"Certificates\":[{\"key\" \"a\"}]}}",
       "byte 38: unexpected '\"', expected ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_FALSE(Decode(c.json));
    // Position 0 means the message begins with these words. The expected text is only searched
    // for, since the message may go on after it.
    EXPECT_EQ(0u, err_.find("syntax error at ")) << err_;
    EXPECT_NE(std::string::npos, err_.find(c.error)) << err_;
  }
}

TEST_F(StoreDecodeTest, ByteOrderMarkIsNamed) {
  // The text after the three bytes is a valid store, so the mark alone causes the failure.
  EXPECT_FALSE(Decode("\xEF\xBB\xBFnull"));
  EXPECT_NE(std::string::npos, err_.find("byte-order mark")) << err_;
}

TEST_F(StoreDecodeTest, SkippedValuesAreAccepted) {
  // Values under an unknown key need only be well formed. A number of 24 digits, too large for 64
  // bits, passes, and so do a lone surrogate escape and bytes that are not UTF-8.
  for (const char* value :
       {"0", "-0", "-0.0", "12.5e+3", "1E-2", "7e0", "123456789012345678901234",
        "true", "false", "null", "[]", "{}", "[[],{},[{}]]",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD800\\u0000\"",
        "\"\xFF\xC0 raw bytes\"", "{\"a\":{\"b\":[1,\"c\",null]}}"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(Decode("{\"x\": " + std::string(value) + " }")) << err_;
  }
}

TEST_F(StoreDecodeTest, TypeFailures) {
  struct Case {
    std::string json;
    // The path uses the record's field names, not the key as written, and counts list elements
    // from 0 with nulls included: in [null,"x"] the text is element 1.
    std::string error;
  } cases[] = {
      {"[]", "the top level expects a record, found array"},
      {"\"store\"", "the top level expects a record, found string"},
      {"12", "the top level expects a record, found number"},
      {"true", "the top level expects a record, found boolean"},
      {R"({"myresolver":[]})", "Myresolver expects a record, found array"},
      {R"({"myresolver":{"Certificates":{}}})",
       "Myresolver.Certificates expects a list, found object"},
      {R"({"myresolver":{"Certificates":[{"certificate":12}]}})",
       "Myresolver.Certificates[0].Certificate expects text, found number"},
      {R"({"myresolver":{"Certificates":[{},{"domain":{"sans":"a.org"}}]}})",
       "Myresolver.Certificates[1].Domain.Sans expects a list, found string"},
      {R"({"myresolver":{"Certificates":[{"domain":{"sans":["a",false]}}]}})",
       "Myresolver.Certificates[0].Domain.Sans[1] expects text, found boolean"},
      {R"({"myresolver":{"Certificates":[{"domain":[]}]}})",
       "Myresolver.Certificates[0].Domain expects a record, found array"},
      {R"({"myresolver":{"Certificates":[null,"x"]}})",
       "Myresolver.Certificates[1] expects a record, found string"},
      {R"({"myresolver":{"Account":{"Registration":{"body":{"contact":"x"}}}}})",
       "Myresolver.Account.Registration.Body.Contact expects a list, found "
       "string"},
      {R"({"myresolver":{"Account":{"Email":{}}}})",
       "Myresolver.Account.Email expects text, found object"},
      {R"({"myresolver":{"Account":{"Registration":{"uri":[]}}}})",
       "Myresolver.Account.Registration.URI expects text, found array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_FALSE(Decode(c.json));
    EXPECT_EQ(0u, err_.find("type mismatch at byte ")) << err_;
    EXPECT_NE(std::string::npos, err_.find(c.error)) << err_;
  }

  // The offset is that of the value: 32 bytes before the members plus 6 for "key": make 38.
  EXPECT_FALSE(DecodeEntry(R"("key":true)"));
  EXPECT_NE(std::string::npos, err_.find("at byte 38:")) << err_;
}

TEST_F(StoreDecodeTest, FirstTypeMismatchInDocumentOrderIsReported) {
  // Three values here have the wrong type: the first entry's key, the second entry's main name and
  // the account. The one that comes first in the text must be reported, whatever its depth.
  EXPECT_FALSE(Decode(R"({"myresolver":{"Certificates":[)"
                      R"({"key":1},{"domain":{"main":2}}],"Account":3}})"));
  EXPECT_NE(std::string::npos,
            err_.find("Myresolver.Certificates[0].Key expects text"))
      << err_;
}

TEST_F(StoreDecodeTest, SyntaxFailureBeatsEarlierTypeMismatch) {
  // Each content has a wrong type first and broken syntax later, even after the closing brace of
  // the store. A type mismatch can therefore be reported only once the whole content has proved
  // well formed.
  for (const char* json : {
           R"({"myresolver":{"Certificates":7},"x":[1,]})",
           R"([1, 2, {"a": tru}])",
           R"({"myresolver":{"Certificates":[{"key":1}]}} {})",
           R"({"myresolver":{"Certificates":"x","y":"unterminated)",
       }) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Decode(json));
    EXPECT_EQ(0u, err_.find("syntax error")) << err_;
  }
}

// Returns `open` n times, then `inner`, then `close` n times.
std::string Nest(int n, const std::string& open, const std::string& inner,
                 const std::string& close) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

TEST_F(StoreDecodeTest, NestingLimit) {
  // The top-level object is the first level.
  EXPECT_TRUE(Decode("{\"x\":" + Nest(9999, "[", "", "]") + "}")) << err_;
  // 10000 objects around a null reach the limit exactly, since the null adds no level. In the next
  // case the innermost {} is itself the 10000th level.
  EXPECT_TRUE(Decode(Nest(10000, "{\"a\":", "null", "}"))) << err_;
  EXPECT_TRUE(Decode(Nest(9999, "{\"a\":", "{}", "}"))) << err_;
  // The four filled levels above the entry's unknown member count too.
  EXPECT_TRUE(DecodeEntry("\"x\":" + Nest(9996, "[", "", "]"))) << err_;

  // One object and 10000 arrays make 10001 levels. The prefix {"x": fills bytes 0 to 4, so the
  // first bracket is byte 5 and the 10000th, the one refused, is byte 5 + 9999 = 10004.
  EXPECT_FALSE(Decode("{\"x\":" + Nest(10000, "[", "", "]") + "}"));
  EXPECT_NE(std::string::npos,
            err_.find("syntax error at byte 10004: unexpected '['"))
      << err_;
  EXPECT_NE(std::string::npos, err_.find("10000")) << err_;
  EXPECT_FALSE(Decode(Nest(10000, "{\"a\":", "{}", "}")));
  EXPECT_EQ(0u, err_.find("syntax error")) << err_;
  // Store, resolver, list and entry are four levels, so 9997 arrays reach 10001, one more than
  // allowed.
  EXPECT_FALSE(DecodeEntry("\"x\":" + Nest(9997, "[", "", "]")));
  EXPECT_EQ(0u, err_.find("syntax error")) << err_;

  // A top-level array is a type mismatch only when it is well formed.
  EXPECT_FALSE(Decode(Nest(10000, "[", "", "]")));
  EXPECT_EQ(0u, err_.find("type mismatch")) << err_;
  // One level more turns the type mismatch into a syntax failure, because the depth limit belongs
  // to the syntax rules and those come first.
  EXPECT_FALSE(Decode(Nest(10001, "[", "", "]")));
  EXPECT_EQ(0u, err_.find("syntax error")) << err_;
}

TEST_F(StoreDecodeTest, StringsResolveEscapesAndReplaceInvalidUtf8) {
  // U+FFFD, the replacement character, in UTF-8. It stands for each lone surrogate escape and for
  // each single byte that is not part of valid UTF-8, so the cut-off sequence E2 84 before an A
  // gives two of them and then the A.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body;  // between the quotes in the JSON text
    // The case with a NUL needs the s suffix in its literal; from a plain literal the string would
    // end at the NUL and hold only "a".
    std::string text;
    bool in_content;  // no rewriting needed, so a view into the content
  } cases[] = {
      {"plain.example.org", "plain.example.org", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF",
       "\xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF", true},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t", false},
      {"\\t\xC3\xA9\xF0\x9F\x98\x80", "\t\xC3\xA9\xF0\x9F\x98\x80", false},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC", false},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80", false},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF", false},
      {R"(a\u0000b)", "a\0b"s, false},
      {R"(\uD800\u0041)", fffd + "A", false},
      {R"(\uD800\n)", fffd + "\n", false},
      {R"(\uDC00x)", fffd + "x", false},
      {R"(\uDE00\uD83D)", fffd + fffd, false},
      {R"(\uDC00\uDC00)", fffd + fffd, false},
      {R"(\uD800\uD800\uDC00)", fffd + "\xF0\x90\x80\x80", false},
      {R"(x\uD800)", "x" + fffd, false},
      {"\xFF", fffd, false},
      {"a\x80z", "a" + fffd + "z", false},
      {"\xC0\xAF", fffd + fffd, false},
      {"\xE0\x9F\xBF", fffd + fffd + fffd, false},
      {"\xED\xA0\x80", fffd + fffd + fffd, false},
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd, false},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},
      {"\xE2\x84"
       "A",
       fffd + fffd + "A", false},
      {"\xF0\x9F\x98", fffd + fffd + fffd, false},
      {"\xC3\xA9\xC3", "\xC3\xA9" + fffd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(DecodeEntry(R"("domain":{"main":")" + c.body + "\"}")) << err_;
    TextView main = Entries()[0].Domain.Main;
    EXPECT_EQ(c.text, main);
    // A text is in exactly one of the two places: rewritten ones in the arena, the others in the
    // content. A needless copy would fail here even though the text is right.
    EXPECT_EQ(c.in_content, InContent(main));
    EXPECT_EQ(!c.in_content, InArena(main));
  }
}

TEST_F(StoreDecodeTest, SpecialBytesFoundAtEveryPosition) {
  // The string scanner works on blocks; put each kind of special byte at
  // every position of strings around the block sizes.
  const std::string prefix = R"({"myresolver":{"Certificates":[{"key":")";
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      SCOPED_TRACE("len " + std::to_string(len) + " pos " +
                   std::to_string(pos));
      // The special item counts as one place in `len` whatever its size in bytes, so `pos` runs
      // from the first place to the last.
      std::string head(pos, 'a'), tail(len - pos - 1, 'b');
      auto decode = [&](const std::string& mid) {
        return Decode(prefix + head + mid + tail + "\"}]}}");
      };
      ASSERT_TRUE(decode("\\n")) << err_;
      EXPECT_EQ(head + "\n" + tail, Entries()[0].Key);
      ASSERT_TRUE(decode("\xC3\xA9")) << err_;
      EXPECT_EQ(head + "\xC3\xA9" + tail, Entries()[0].Key);
      // Valid UTF-8 beyond ASCII needs no rewriting, so the text must still be a view into the
      // content.
      EXPECT_TRUE(InContent(Entries()[0].Key));
      // 0xFE never occurs in UTF-8, and 0x85 is a continuation byte with no lead byte before it.
      for (const char* bad : {"\xFE", "\x85"}) {
        ASSERT_TRUE(decode(bad)) << err_;
        EXPECT_EQ(head + "\xEF\xBF\xBD" + tail, Entries()[0].Key);
      }
      // Here the closing quote is the special byte: the string ends at `pos`, and with `pos` 0 it
      // is empty.
      ASSERT_TRUE(Decode(prefix + head + "\"}]}}")) << err_;
      EXPECT_EQ(head, Entries()[0].Key);
      EXPECT_TRUE(InContent(Entries()[0].Key));
      EXPECT_FALSE(decode("\x1F"));
      // The prefix ends with the opening quote, so its size is the offset of the string's first
      // byte: 39, plus `pos`.
      EXPECT_EQ("syntax error at byte " + std::to_string(prefix.size() + pos) +
                    ": unexpected byte 0x1F, expected an escape in place of a "
                    "control byte",
                err_);
    }
  }
}

TEST_F(StoreDecodeTest, LongTextsWithEscapesAreRebuilt) {
  // Some encoders write every "/" of base64 as "\/".
  std::string raw, escaped;
  // The slash is the fourth of eight characters, so 375 of the 3000 are escaped and the JSON form
  // is 3375 bytes long.
  for (int i = 0; i < 3000; ++i) {
    raw += "AbC/+09z"[i % 8];
    escaped += i % 8 == 3 ? "\\/" : std::string(1, "AbC/+09z"[i % 8]);
  }
  ASSERT_TRUE(
      DecodeEntry(R"("certificate":")" + escaped + R"(","key":")" + raw + "\""))
      << err_;
  EXPECT_EQ(raw, Entries()[0].Certificate);
  EXPECT_TRUE(InArena(Entries()[0].Certificate));
  EXPECT_EQ(raw, Entries()[0].Key);
  EXPECT_TRUE(InContent(Entries()[0].Key));
  // Only the certificate was rewritten, and its 3000 bytes must lie in a single block.
  EXPECT_EQ(1u, arena_.size());
}

TEST_F(StoreDecodeTest, LongListsOfEntriesKeepEveryEntryInOrder) {
  // Large stores get room for their entries up front; entries much smaller
  // than usual outgrow it.
  for (size_t text_size : {size_t{20}, size_t{3000}}) {
    SCOPED_TRACE(text_size);
    const std::string text(text_size, 'Q');
    std::string entries;
    // The parentheses join the first literal and the number into a std::string; without them two
    // plain character pointers would be added, which does not compile. With 20 characters of key
    // an entry takes about 60 bytes, with 3000 a little over 3000.
    for (int i = 0; i < 3000; ++i)
      entries += (i ? "," : "") +
                 (R"({"domain":{"main":"e)" + std::to_string(i)) +
                 R"(.org"},"key":")" + text + "\"}";
    ASSERT_TRUE(Decode(R"({"myresolver":{"Certificates":[)" + entries + "]}}"))
        << err_;
    ASSERT_EQ(3000u, Entries().size());
    for (int i = 0; i < 3000; ++i) {
      // Number and key are compared for each entry, so one that is lost, repeated or damaged while
      // the list grows shows up at its index.
      ASSERT_EQ("e" + std::to_string(i) + ".org", Entries()[i].Domain.Main);
      ASSERT_EQ(text, Entries()[i].Key);
    }
  }
}

TEST_F(StoreDecodeTest, RewrittenTextsStayIntactWhileLaterOnesAreKept) {
  // Rewritten texts share blocks of the arena; a text that outgrows the room
  // left (bytes that are not UTF-8 triple in size) must not disturb the
  // texts kept before it.
  std::vector<std::string> json_texts, expected;
  for (int i = 0; i < 40; ++i) {
    // Lengths go up and down between 1 and 700 (680 for i = 7, then 77 for i = 8), so the texts
    // fill the blocks unevenly. The escaped line break between the halves forces each one to be
    // rewritten.
    std::string line(1 + i * 97 % 700, "Mb+/"[i % 4]);
    json_texts.push_back(line + "\\n" + line);
    expected.push_back(line + "\n" + line);
  }
  // These 3000 bytes become 9000, three for each. The short text after them checks that keeping
  // texts still works once the large one is stored.
  json_texts.push_back(std::string(3000, '\xFF'));
  expected.emplace_back();
  for (int i = 0; i < 3000; ++i) expected.back() += "\xEF\xBF\xBD";
  json_texts.push_back("after\\\\");
  expected.push_back("after\\");

  std::string entries;
  for (size_t i = 0; i < json_texts.size(); ++i)
    entries += (i ? "," : "") + (R"({"certificate":")" + json_texts[i]) + "\"}";
  ASSERT_TRUE(Decode(R"({"myresolver":{"Certificates":[)" + entries + "]}}"))
      << err_;
  ASSERT_EQ(expected.size(), Entries().size());
  // The comparison starts only after the whole store is decoded, so an early text overwritten by a
  // later one is caught.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], Entries()[i].Certificate);
    EXPECT_TRUE(InArena(Entries()[i].Certificate));
  }
}

}  // namespace
}  // namespace certlift
