#include "store/store_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/checksum.h"

namespace certlift {
namespace {

/// A store whose list of entries is `entries` joined by `sep`.
std::string Store(const std::vector<std::string>& entries,
                  const std::string& sep = ",") {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : sep) + e;
  return R"({"myresolver":{"Account":{"Email":"a@b"},"Certificates":[)" + list +
         "]}}";
}

std::string Named(const std::string& main, const std::string& sans = "[]") {
  return R"({"domain":{"main":")" + main + R"(","sans":)" + sans +
         R"(},"key":"a2V5"})";
}

/// `content` cut into pieces of `size` bytes.
std::vector<std::string_view> Cut(std::string_view content, size_t size) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < content.size(); at += size)
    pieces.push_back(content.substr(at, size));
  return pieces;
}

struct Outcome {
  CheckResult result;
  std::string err;
  StoreIndex index;
};

Outcome Check(const std::vector<std::string_view>& pieces,
              std::string_view filter = "") {
  Outcome out;
  CheckOptions options;
  options.index = true;
  options.filter = filter;
  out.result = CheckStorePieces(pieces, options, &out.index, &out.err);
  return out;
}

/// Blocks as "count@bytes" texts, to compare and print.
std::vector<std::string> Describe(std::string_view content,
                                  const StoreIndex& index) {
  std::vector<std::string> out;
  for (const EntryBlock& b : index.blocks) {
    std::string_view bytes = content.substr(b.offset, b.size);
    EXPECT_EQ(ChecksumOf(bytes), b.checksum);
    out.push_back(std::to_string(b.count) + "@" + std::string(bytes));
  }
  return out;
}

TEST(StoreCheckTest, BlocksCoverTheEntriesWithTheirChecksums) {
  std::vector<std::string> entries = {Named("a"), "null", Named("b\\n"), "{}"};
  std::string content = Store(entries, " ,\n ");
  Outcome out = Check({content});
  ASSERT_EQ(CheckResult::Valid, out.result) << out.err;
  EXPECT_EQ(4u, out.index.entries);
  std::string joined = entries[0] + " ,\n " + entries[1] + " ,\n " +
                       entries[2] + " ,\n " + entries[3];
  EXPECT_EQ(std::vector<std::string>{"4@" + joined},
            Describe(content, out.index));
}

TEST(StoreCheckTest, TheIndexTellsWhetherTheStoreHasTheList) {
  struct Case {
    std::string content;
    bool listed;
  } cases[] = {
      {"{}", false},
      {R"({"other": {"Certificates": [{}]}})", false},
      {R"({"myresolver": {}})", false},
      {R"({"myresolver": {"Certificates": null}})", false},
      {R"({"myresolver": {"Certificates": []}})", true},
      {R"({"myresolver": {"Certificates": [ ]}})", true},
      {Store({Named("a")}), true},
  };
  for (const Case& c : cases) {
    Outcome out = Check({c.content});
    ASSERT_EQ(CheckResult::Valid, out.result) << c.content << out.err;
    EXPECT_EQ(c.listed, out.index.listed) << c.content;
  }
}

TEST(StoreCheckTest, BlocksAreBoundedInEntriesAndBytes) {
  struct Case {
    size_t entries;
    size_t text;  // bytes of each entry's key
    std::vector<size_t> counts;
  } cases[] = {
      {0, 10, {}},
      {1, 10, {1}},
      {16, 10, {16}},
      {40, 10, {16, 16, 8}},
      // A block ends once it reaches 1 MiB.
      {5, 600 << 10, {2, 2, 1}},
      {3, 3 << 20, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " of " + std::to_string(c.text));
    std::vector<std::string> entries;
    for (size_t i = 0; i < c.entries; ++i)
      entries.push_back(R"({"key":")" + std::string(c.text, 'Q') + "\"}");
    std::string content = Store(entries);
    Outcome out = Check(Cut(content, 1 << 20));
    ASSERT_EQ(CheckResult::Valid, out.result) << out.err;
    EXPECT_EQ(c.entries, out.index.entries);
    std::vector<size_t> counts;
    uint64_t end = 0;
    for (const EntryBlock& b : out.index.blocks) {
      counts.push_back(b.count);
      EXPECT_LT(end, b.offset);
      EXPECT_EQ('{', content[b.offset]);
      EXPECT_EQ('}', content[b.offset + b.size - 1]);
      EXPECT_EQ(ChecksumOf(std::string_view(content).substr(b.offset, b.size)),
                b.checksum);
      end = b.offset + b.size;
    }
    EXPECT_EQ(c.counts, counts);
  }
}

TEST(StoreCheckTest, BlocksHoldNoLongRunOfWhitespaceBetweenEntries) {
  // Blocks end at an entry's last byte; a short run between two entries
  // stays within a block, a long one parts them. Kept bytes hold the
  // blocks alone.
  const std::string a = Named("a"), b = Named("b"), c = Named("c");
  const std::string shortgap(100, ' '), longgap(200 << 10, '\n');
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> blocks;
  } cases[] = {
      {"short runs",
       a + shortgap + "," + shortgap + b + shortgap,
       {"2@" + a + shortgap + "," + shortgap + b}},
      {"long run after the comma",
       a + "," + longgap + b + "," + c,
       {"1@" + a, "2@" + b + "," + c}},
      {"long run before the comma",
       a + longgap + ", " + b,
       {"1@" + a, "1@" + b}},
      {"long run made of short ones",
       a + shortgap + "," + longgap + b,
       {"1@" + a, "1@" + b}},
      {"long run after the last entry",
       a + "," + b + longgap,
       {"2@" + a + "," + b}},
      {"null entries",
       "null" + longgap + ",null,null",
       {"1@null", "2@null,null"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string content = R"({"myresolver":{"Certificates":[)" + k.list + "]}}";
    for (size_t piece : {size_t{7}, size_t{4096}, content.size()}) {
      SCOPED_TRACE(piece);
      CheckOptions options;
      options.index = true;
      KeptBytes kept;
      options.keep = &kept;
      StoreIndex index;
      std::string err;
      ASSERT_EQ(CheckResult::Valid,
                CheckStorePieces(Cut(content, piece), options, &index, &err))
          << err;
      std::vector<std::string> blocks = Describe(content, index);
      std::string sizes;  // the blocks can be long: only their sizes shown
      for (const std::string& block : blocks)
        sizes += std::to_string(block.size()) + " ";
      EXPECT_TRUE(k.blocks == blocks) << sizes;
      uint64_t total = 0;
      for (const EntryBlock& block : index.blocks) total += block.size;
      EXPECT_EQ(total, kept.size());
    }
  }
}

TEST(StoreCheckTest, OnlyTheListThatStandsIsIndexed) {
  // A repeated key keeps its last occurrence; null empties.
  struct Case {
    const char* json;
    size_t entries;
  } cases[] = {
      {"null", 0},
      {"{}", 0},
      {R"({"other":{"Certificates":[{},{}]}})", 0},
      {R"({"myresolver":{"Certificates":[{},{}]},)"
       R"("MyResolver":{"certificates":[{"key":"k"}]}})",
       1},
      {R"({"myresolver":{"Certificates":[{},{}],"Certificates":null}})", 0},
      {R"({"myresolver":{"Certificates":[{},{}]},"myresolver":null})", 0},
      {R"({"myresolver":{"Certificates":[{},{}]},"myresolver":{}})", 0},
      {R"({"myresolver":{"Certificates":[{},null,{}],"Account":{}},"x":[]})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Outcome out = Check({c.json});
    ASSERT_EQ(CheckResult::Valid, out.result) << out.err;
    EXPECT_EQ(c.entries, out.index.entries);
    size_t total = 0;
    for (const EntryBlock& b : out.index.blocks) total += b.count;
    EXPECT_EQ(c.entries, total);
  }
}

TEST(StoreCheckTest, FilterNotesTheEntriesItSelects) {
  const std::vector<std::string> entries = {
      Named("shop.example.org"),                             // 0
      Named("other.net", R"(["x.net","www.example.org"])"),  // 1
      Named("Example.org", R"(["EXAMPLE.ORG"])"),            // 2
      "null",                                                // 3
      Named("\\u0065xample.org"),                            // 4
      // The later occurrence of a key replaces the earlier one.
      R"({"domain":{"main":"example.org"},"domain":{"main":"x"}})",      // 5
      R"({"domain":{"main":"example.org","main":null}})",                // 6
      R"({"domain":{"sans":["example.org"],"sans":null}})",              // 7
      R"({"domain":{"main":"x"},"domain":{"sans":["a.example.org"]}})",  // 8
      R"({"domain":{"main":"example.org"},"key":"a"})",                  // 9
  };
  const std::string content = Store(entries);
  for (size_t piece : {size_t{1}, size_t{5}, content.size()}) {
    SCOPED_TRACE(piece);
    Outcome out = Check(Cut(content, piece), "example.org");
    ASSERT_EQ(CheckResult::Valid, out.result) << out.err;
    EXPECT_EQ(10u, out.index.entries);
    std::vector<std::string> selected;
    for (size_t i : {0, 1, 4, 8, 9}) selected.push_back("1@" + entries[i]);
    EXPECT_EQ(selected, Describe(content, out.index));
  }
}

TEST(StoreCheckTest, SameOutcomeHoweverTheContentIsCut) {
  const char* docs[] = {
      R"({"myresolver":{"Certificates":[{"domain":{"main":"a\u00e9\uD83D\uDE00",)"
      R"("sans":[")"
      "z\xF0\x9F\x98\x80z"
      R"(","\/x","\ud800\n"]},"key":"caf\u00e9 )"
      "\xC3\xA9 \xF0\x9F\x98\x80 \xF0\x9F"
      R"("},null,{"KEY":"x","\u006Bey":"y",")"
      "\xE2\x84\xAA"
      R"(ey":"z"}]},"v":[1.5e-3,true,false,null]})",
      "\xEF\xBB\xBF{}",
      R"({"myresolver":{"Certificates":[{"key":12}]}})",
      R"({"myresolver":{"Certificates":[{"key":"a\uD83D\uDE0"}]}})",
      R"({"myresolver":{"Certificates":[{"key":"a\q"}]}})",
      R"({"a":-12.5E+7,"b":[tru]})",
      "{\"a\":\"\xF0\x9F\x98",
      "{\"a\":\"x\x01\"}",
      R"({"myresolver":{"Certificates":7},"x":[1,]})",
      R"({"a":1} x)",
      "  null  ",
      "",
  };
  // Found only in the raw UTF-8 of an alternative name.
  const char* kFilter = "\xF0\x9F\x98\x80z";
  for (const char* doc : docs) {
    std::string content = doc;
    SCOPED_TRACE(content);
    Outcome whole = Check({content}, kFilter);
    std::vector<std::string> blocks = Describe(content, whole.index);
    if (doc == docs[0]) {
      // The one valid store: its first entry is selected.
      ASSERT_EQ(CheckResult::Valid, whole.result) << whole.err;
      ASSERT_EQ(1u, blocks.size());
      EXPECT_EQ(0u, blocks[0].find("1@{"));
    }
    for (size_t at = 0; at <= content.size(); ++at) {
      std::string_view c(content);
      Outcome two = Check({c.substr(0, at), c.substr(at)}, kFilter);
      ASSERT_EQ(whole.result, two.result) << "cut at " << at;
      ASSERT_EQ(whole.err, two.err) << "cut at " << at;
      ASSERT_EQ(blocks, Describe(content, two.index)) << "cut at " << at;
    }
    Outcome bytes = Check(Cut(content, 1), kFilter);
    EXPECT_EQ(whole.result, bytes.result);
    EXPECT_EQ(whole.err, bytes.err);
    EXPECT_EQ(blocks, Describe(content, bytes.index));
  }
}

/// Yields its pieces, then fails.
struct FailingSource : PieceSource {
  bool Next(std::string_view* piece, std::string* err) override {
    if (next < pieces.size()) {
      *piece = pieces[next++];
      return true;
    }
    *err = "read acme.json: Input/output error";
    return false;
  }
  std::vector<std::string_view> pieces;
  size_t next = 0;
};

TEST(StoreCheckTest, ReadFailureWinsOverWhatTheBytesLookLike) {
  for (const char* head :
       {"", "{", R"({"myresolver":{"Certificates":[{"key":"ab)", "null",
        "{\"a\":\"\\u12"}) {
    SCOPED_TRACE(head);
    FailingSource source;
    if (*head) source.pieces = {head};
    StoreIndex index;
    std::string err;
    EXPECT_EQ(CheckResult::Unreadable,
              CheckStore(&source, CheckOptions(), &index, &err));
    EXPECT_EQ("read acme.json: Input/output error", err);
  }
}

}  // namespace
}  // namespace certlift
