/*
 * Tests the checking pass on small JSON stores built as text, through its single-pass form and its
 * two-part form. The helpers at the top make a store, cut it into pieces and run the pass; the
 * blocks noted in the index are then turned back into text, so that a test compares them with the
 * entries it wrote. The outcome on content in one piece is often the reference that other cuts
 * must match, down to the error text. The later tests hold the two-part check to the same outcome
 * and also look at its report, since a result alone would not tell whether the second part was
 * used.
 */
#include "store/store_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/checksum.h"
#include "store/store_source.h"
#include "store_decode.h"

namespace certlift {
namespace {

/// A store whose list of entries is `entries` joined by `sep`.
std::string Store(const std::vector<std::string>& entries,
                  const std::string& sep = ",") {
  // The separator goes in front of an entry once `list` holds something, so a single entry gets
  // none and no entries give "[]".
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : sep) + e;
  return R"({"myresolver":{"Account":{"Email":"a@b"},"Certificates":[)" + list +
         "]}}";
}

// Both arguments are pasted into the JSON unescaped. A caller can therefore write an escape into a
// name ("b\\n" reaches the store as a backslash and an n), and `sans` has to be a complete JSON
// array.
std::string Named(const std::string& main, const std::string& sans = "[]") {
  return R"({"domain":{"main":")" + main + R"(","sans":)" + sans +
         R"(},"key":"a2V5"})";
}

/// `content` cut into pieces of `size` bytes.
std::vector<std::string_view> Cut(std::string_view content, size_t size) {
  // The pieces are views into `content`, which must outlive them. `size` must not be 0, or the
  // loop would not advance. The last piece may be shorter: 12 bytes cut by 5 give 5, 5 and 2.
  // Empty content gives no pieces at all.
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < content.size(); at += size)
    pieces.push_back(content.substr(at, size));
  return pieces;
}

// What one run leaves behind, returned by value so that two runs over the same content can be
// compared side by side.
struct Outcome {
  CheckResult result;
  std::string err;
  StoreIndex index;
};

// Runs the pass with the index on and no kept bytes. With the default empty filter the blocks
// cover all entries; otherwise only the selected ones.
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
  // Offsets count from the start of the whole store, not of a piece, so `content` must be the
  // uncut text. Each block's checksum is computed again here, which makes every test that calls
  // this a checksum test too.
  std::vector<std::string> out;
  for (const EntryBlock& b : index.blocks) {
    std::string_view bytes = content.substr(b.offset, b.size);
    EXPECT_EQ(ChecksumOf(bytes), b.checksum);
    out.push_back(std::to_string(b.count) + "@" + std::string(bytes));
  }
  return out;
}

// Four short entries fit in one block, which runs from the first byte of the first entry to the
// last byte of the last and includes the separators between them. A null counts as an entry.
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

// An empty list still counts as a list, while a missing or null one does not. "Certificates"
// directly under a top-level "other" does not count either.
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

// A block takes at most 16 entries, so 40 split into 16, 16 and 8. The size limit is tested after
// an entry is added: an entry with a 600 KiB key is 614410 bytes, one is below 1048576 and two are
// above, so five split into 2, 2 and 1. An entry of 3 MiB is over the limit by itself and still
// gets a block, since entries are not split.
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
    // With pieces of 1 MiB the entries with 3 MiB keys each spread over several pieces, so offsets
    // and checksums must carry on from piece to piece.
    Outcome out = Check(Cut(content, 1 << 20));
    ASSERT_EQ(CheckResult::Valid, out.result) << out.err;
    EXPECT_EQ(c.entries, out.index.entries);
    std::vector<size_t> counts;
    // End of the previous block. The comparison below is strict because a comma lies between two
    // blocks, and the opening of the store lies before the first.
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
  // 100 bytes stay inside a block; 204800 bytes part two blocks, whichever side of the comma they
  // are on.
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
    // Pieces of 7 bytes split entries and gaps alike. With 4096, a long gap fills at least 49
    // pieces with nothing but whitespace, so the state of an open block has to last through pieces
    // that hold no entry byte.
    for (size_t piece : {size_t{7}, size_t{4096}, content.size()}) {
      SCOPED_TRACE(piece);
      CheckOptions options;
      options.index = true;
      // Made anew for each piece size, so that its size at the end counts this run alone.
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
      // Commas and whitespace between blocks must not be kept. In the "null entries" case the
      // blocks are "null" and "null,null", so 4 + 9 = 13 bytes are kept.
      uint64_t total = 0;
      for (const EntryBlock& block : index.blocks) total += block.size;
      EXPECT_EQ(total, kept.size());
    }
  }
}

// Keys match without regard to case, so "MyResolver" replaces "myresolver" and one entry stands,
// not three. A repeated record replaces the earlier one whole: a later {} leaves no list behind.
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
    // The blocks are summed as well as the entry count, so that blocks noted for a list that was
    // later replaced cannot linger in the index.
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
    // `entries` counts the whole list, selected or not; only the blocks are limited by the filter.
    EXPECT_EQ(10u, out.index.entries);
    std::vector<std::string> selected;
    // Each selected entry has a block of its own, even where two are neighbours, as 0 and 1 or 8
    // and 9 are.
    for (size_t i : {0, 1, 4, 8, 9}) selected.push_back("1@" + entries[i]);
    EXPECT_EQ(selected, Describe(content, out.index));
  }
}

TEST(StoreCheckTest, SameOutcomeHoweverTheContentIsCut) {
  // The documents put escapes, surrogate pairs, multi-byte characters, numbers and literals where
  // a cut can fall inside them, and end in different ways: valid, misfit, syntax failure or end of
  // input in the middle of a string.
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
    // Compares pointers, not text: it asks whether this is the first element of `docs`.
    if (doc == docs[0]) {
      // The one valid store: its first entry is selected.
      ASSERT_EQ(CheckResult::Valid, whole.result) << whole.err;
      ASSERT_EQ(1u, blocks.size());
      EXPECT_EQ(0u, blocks[0].find("1@{"));
    }
    // Runs from 0 to the size inclusive, so the first and the last cut leave one piece empty,
    // which must change nothing. The assertions inside stop at the first cut that differs.
    for (size_t at = 0; at <= content.size(); ++at) {
      std::string_view c(content);
      Outcome two = Check({c.substr(0, at), c.substr(at)}, kFilter);
      ASSERT_EQ(whole.result, two.result) << "cut at " << at;
      ASSERT_EQ(whole.err, two.err) << "cut at " << at;
      ASSERT_EQ(blocks, Describe(content, two.index)) << "cut at " << at;
    }
    // One byte a piece puts a border inside every token of more than one byte at once, where the
    // loop above tries one border at a time.
    Outcome bytes = Check(Cut(content, 1), kFilter);
    EXPECT_EQ(whole.result, bytes.result);
    EXPECT_EQ(whole.err, bytes.err);
    EXPECT_EQ(blocks, Describe(content, bytes.index));
  }
}

/// Yields its pieces, then fails.
struct FailingSource : PieceSource {
  bool Next(std::string_view* piece, std::string* err) override {
    // After the last piece each call fails, so the pass never gets the empty piece that means the
    // end.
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
    // An empty piece would mean the end of the store, so for the empty head the source gets no
    // pieces and fails on the first call.
    if (*head) source.pieces = {head};
    StoreIndex index;
    std::string err;
    EXPECT_EQ(CheckResult::Unreadable,
              CheckStore(&source, CheckOptions(), &index, &err));
    EXPECT_EQ("read acme.json: Input/output error", err);
  }
}

/// A store laid out as ACME clients write it, one entry a line.
std::string Indented(const std::vector<std::string>& entries,
                     const std::string& after = "") {
  // Entries stand alone on their lines behind six spaces; the tests of the cut position rely on
  // that width. `after` goes right behind the list's closing bracket, so it can add further
  // members to the same record.
  std::string s =
      "{\n  \"myresolver\": {\n    \"Account\": {\"Email\": \"a@b\"},\n"
      "    \"Certificates\": [\n";
  for (size_t i = 0; i < entries.size(); ++i)
    s += "      " + entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return s + "    ]" + after + "\n  }\n}\n";
}

// The options hold only a view of `filter`, so the text must outlive them.
CheckOptions Filtered(std::string_view filter) {
  CheckOptions options;
  options.index = true;
  options.filter = filter;
  return options;
}

TEST(StoreCheckTest, TwoPartsAgreeWithOnePassAtEveryCut) {
  std::vector<std::string> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(Named("host" + std::to_string(i) + ".example.org",
                            i % 2 ? R"(["www.example.net"])" : "[]"));
  // Works on a copy, so each case changes one entry of the same six. `i` must be below 6.
  auto with = [&](size_t i, const std::string& entry) {
    std::vector<std::string> e = entries;
    e[i] = entry;
    return e;
  };
  struct Case {
    std::string content;
    bool merges;  // some cut starts the second part in the first's state
  } cases[] = {
      {Indented(entries), true},
      // What only the second part holds decides: a misfit (named with the
      // entry's place in the list), a syntax failure, a list emptied or
      // replaced, a broken string.
      {Indented(with(4, R"({"key":12})")), true},
      {Indented(with(1, R"({"key":12})"), ",\"x\":[1,]"), true},
      {Indented(with(4, R"({"key":"a\q"})")), true},
      {Indented(with(4, "{\"key\":\"a\x01\"}")), true},
      {Indented(entries, ",\"Certificates\":null"), true},
      {Indented(entries, ",\"Certificates\":[{},{\"key\":\"k\"}]"), true},
      {Indented(entries) + "x", true},
      {Indented(with(3, "null")), true},
      {Indented(with(5, R"({"domain":{"main":[]}})")), true},
      // Each entry a record of several lines, whose inner lines look alike.
      {"[\n{\"a\":\n{\"b\":1}},\n{\"a\":\n{\"b\":2}}\n]", false},
      {"{\"myresolver\":{\"Certificates\":[\n{\"domain\":\n{\"main\":\"e\"}},"
       "\n{\"domain\":\n{\"main\":\"e\"}}\n]}}",
       true},
      {R"({"myresolver":{"Certificates":[{},{"key":[]}]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<uint64_t> cuts = CutPoints(c.content);
    for (const CheckOptions& options :
         {CheckOptions(), Filtered("example.org"), Filtered("www.example")}) {
      for (size_t piece : {size_t{1}, size_t{16}}) {
        CutForms forms = CompareCutForms(c.content, options, cuts, piece);
        EXPECT_EQ("", forms.difference) << "piece " << piece;
        EXPECT_EQ(cuts.size(), forms.cuts);
        // Tested in both directions: a case marked true must merge for at least one cut with each
        // option set and piece size, and the one marked false, whose list is the top-level value,
        // for none.
        EXPECT_EQ(c.merges, forms.merged > 0) << "piece " << piece;
      }
    }
  }
}

/// A store of `n` entries, one a line, with a misfit in entry `misfit`.
std::string LongStore(size_t n, size_t misfit) {
  // A `misfit` of `n` or more gives a store without one. The misfit's "7}" occurs nowhere else, as
  // the other entries end in a quote and a brace, so searching for it yields the byte that the
  // error text must name.
  std::vector<std::string> entries;
  for (size_t i = 0; i < n; ++i)
    entries.push_back(i == misfit ? R"({"domain":{"main":"x"},"key":7})"
                                  : Named("h" + std::to_string(i) + ".test"));
  return Indented(entries);
}

// The misfits lie on either side of the cut. Entry 290 is met by the second part, yet its error
// must carry the place in the whole list, not the place after the cut. Entry 10 is met by the
// first part, which still has to read on to the cut, since a merge is expected there too. At over
// 50 bytes an entry, 300 entries are far more than the four pieces of 256 bytes that a cut needs.
TEST(StoreCheckTest, SecondPartStartsAtTheFirstLineLikeAnEntryPastTheMiddle) {
  const size_t kPiece = 256;
  struct Case {
    std::string content;
    std::string err;
  } cases[] = {
      {LongStore(300, 1000), ""},
      {LongStore(300, 290), "type mismatch at byte " +
                                std::to_string(LongStore(300, 290).find("7}")) +
                                ": Myresolver.Certificates[290].Key expects "
                                "text, found number"},
      {LongStore(300, 10), "type mismatch at byte " +
                               std::to_string(LongStore(300, 10).find("7}")) +
                               ": Myresolver.Certificates[10].Key expects "
                               "text, found number"},
  };
  for (const Case& c : cases) {
    for (std::string_view filter : {"", "h2"}) {
      SCOPED_TRACE(filter);
      CheckOptions options = Filtered(filter);
      // An index without a filter would not be cut at all and `merged` would stay false, so the
      // run with the empty filter only checks.
      options.index = !filter.empty();
      StoreIndex whole;
      std::string whole_err;
      CheckResult expected =
          CheckStorePieces({c.content}, options, &whole, &whole_err);
      EXPECT_EQ(c.err, whole_err);
      std::unique_ptr<StoreFile> file = BytesStore(c.content);
      StoreIndex index;
      std::string err;
      PartsReport report;
      EXPECT_EQ(expected,
                CheckStoreInParts(file.get(), c.content.size(), options, &index,
                                  &err, {.piece_size = kPiece}, &report));
      EXPECT_EQ(whole_err, err);
      EXPECT_TRUE(report.merged);
      // The cut is the position of the entry's brace, not of its line's start: the six bytes
      // before it are the indentation, and the seventh byte read is the brace.
      EXPECT_GE(report.cut, c.content.size() / 2);
      EXPECT_EQ("      {", c.content.substr(report.cut - 6, 7));
      EXPECT_EQ(whole.entries, index.entries);
      EXPECT_EQ(whole.selected, index.selected);
      // Asserted, not just expected, because the loop below uses the same position in both lists.
      ASSERT_EQ(whole.blocks.size(), index.blocks.size());
      for (size_t i = 0; i < index.blocks.size(); ++i) {
        EXPECT_EQ(whole.blocks[i].offset, index.blocks[i].offset);
        EXPECT_EQ(whole.blocks[i].size, index.blocks[i].size);
        EXPECT_EQ(whole.blocks[i].checksum, index.blocks[i].checksum);
      }
      // Only for the store without a misfit: in another one the misfit stands in place of
      // h290.test, which the filter would have selected.
      if (!filter.empty() && c.err.empty()) {
        EXPECT_EQ(111u, index.selected);  // h2, h20..h29, h200..h299
      }
    }
  }
}

TEST(StoreCheckTest, SecondPartStartingInsideABrokenStringIsNotTaken) {
  // A text that runs past the middle holds a raw line break followed by
  // what looks like the next entry's line, the first such line past the
  // middle: the store fails there, at the line break.
  std::vector<std::string> entries(300, Named("h.test"));
  entries[1] =
      "{\"key\":\"" + std::string(40000, 'A') + "\n      {\"key\":\"x\"}}";
  std::string content = Indented(entries);
  // The run of A's is the only place where an A precedes a line break, so the search finds its
  // end, and adding 1 gives the break itself.
  uint64_t line_break = content.find("A\n") + 1;
  // The test depends on this: the store is about 57,800 bytes long and the break is near byte
  // 40,100, so the text spans the middle and the false entry line is the first candidate after it.
  ASSERT_GT(line_break, content.size() / 2);
  std::string expected = "syntax error at byte " + std::to_string(line_break) +
                         ": unexpected byte 0x0A, expected an escape in "
                         "place of a control byte";
  std::unique_ptr<StoreFile> file = BytesStore(content);
  // The same cut, first found by the search and then given: the line break and six spaces take 7
  // bytes, so the brace is at `line_break` + 7.
  for (uint64_t cut : {uint64_t{0}, line_break + 7}) {
    SCOPED_TRACE(cut);
    StoreIndex index;
    std::string err;
    PartsReport report;
    EXPECT_EQ(
        CheckResult::Invalid,
        CheckStoreInParts(file.get(), content.size(), Filtered("h"), &index,
                          &err, {.piece_size = 256, .cut = cut}, &report));
    EXPECT_EQ(expected, err);
    // The first part fails at the line break, 7 bytes before the cut, so it never reaches the
    // state the second part assumed and the second's findings must be dropped.
    EXPECT_FALSE(report.merged);
    EXPECT_EQ(line_break + 7, report.cut);
  }
}

#ifdef CERTLIFT_ACME_CORPUS
// Built only where the macro names a directory to read.
TEST(StoreCheckTest, FuzzCorpusAgreesInTwoParts) {
  // Each input of the store decoder's corpus, cut at up to 64 of its cut
  // points, with and without a filter.
  size_t inputs = 0, merged = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(CERTLIFT_ACME_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string content = bytes.str();
    // Larger inputs are skipped and not counted in `inputs`.
    if (content.size() > 4096) continue;
    std::vector<uint64_t> all = CutPoints(content), cuts;
    // The step keeps the number of cuts at 64 or fewer while spreading them over the input: 200
    // points give a step of 4 and 50 cuts, 63 points a step of 1 and 63 cuts.
    for (size_t i = 0; i < all.size(); i += all.size() / 64 + 1)
      cuts.push_back(all[i]);
    for (const CheckOptions& options : {CheckOptions(), Filtered("e")}) {
      CutForms forms = CompareCutForms(content, options, cuts, 5);
      EXPECT_EQ("", forms.difference) << entry.path();
      merged += forms.merged;
    }
    ++inputs;
  }
  // Without these two checks the test would also pass on an almost empty directory, or if the
  // second part were never taken.
  EXPECT_GT(inputs, 100u);
  EXPECT_GT(merged, 0u);
}
#endif

}  // namespace
}  // namespace certlift
