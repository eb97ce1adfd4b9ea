#include "store/block_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/checksum.h"

namespace certlift {
namespace {

/// Where an entry lies in the content, and the main name the walk reads
/// from it.
struct Span {
  size_t begin, end;
  std::string main;
};

/// Walks `content` as the checking pass would, a piece of `piece` bytes at
/// a time, each copied into a window that the next piece overwrites, and
/// tells `indexer` where the entries of `spans` start and end. The list
/// ends after the last one.
void Walk(const std::string& content, const std::vector<Span>& spans,
          size_t piece, BlockIndexer* indexer) {
  std::string window(piece, '\0');
  size_t next = 0;  // the next event: 2 per span, start then end
  for (size_t at = 0; at < content.size(); at += piece) {
    size_t n = std::min(piece, content.size() - at);
    // What the window held before is gone.
    window.assign(piece, '#');
    window.replace(0, n, content, at, n);
    const char* base = window.data() - at;  // pointer of an offset
    indexer->Enter(window.data());
    for (; next < 2 * spans.size(); ++next) {
      const Span& s = spans[next / 2];
      if (next % 2 == 0) {
        if (s.begin >= at + n) break;
        indexer->EntryStart(base + s.begin, s.begin);
        indexer->Names()->Main(s.main);
      } else {
        if (s.end > at + n) break;
        indexer->EntryEnd(base + s.end, s.end);
      }
    }
    indexer->Leave(window.data() + n);
  }
  indexer->ListEnd();
}

/// Entries `names` of `size` bytes each (at least the name's), parted by
/// the separators `seps` (one fewer than the entries), after a head.
std::pair<std::string, std::vector<Span>> Layout(
    const std::vector<std::string>& names, size_t size,
    const std::vector<std::string>& seps) {
  std::string content = "[[";
  std::vector<Span> spans;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) content += seps[i - 1];
    std::string entry = "{" + names[i];
    entry.resize(std::max(size, entry.size() + 1), 'x');
    entry.back() = '}';
    spans.push_back({content.size(), content.size() + entry.size(), names[i]});
    content += entry;
  }
  return {content + "]]", spans};
}

/// The blocks expected, given as (first entry, count): their bytes run
/// from the first's start to the last's end.
StoreIndex Expected(const std::string& content, const std::vector<Span>& spans,
                    const std::vector<std::pair<size_t, size_t>>& blocks,
                    size_t selected, std::string* kept) {
  StoreIndex index;
  index.entries = spans.size();
  index.selected = selected;
  for (auto [first, count] : blocks) {
    uint64_t offset = spans[first].begin;
    uint64_t size = spans[first + count - 1].end - offset;
    std::string bytes = content.substr(offset, size);
    index.blocks.push_back({offset, size, ChecksumOf(bytes), count});
    *kept += bytes;
  }
  return index;
}

std::string Describe(const StoreIndex& index) {
  std::string out = std::to_string(index.entries) + " entries, " +
                    std::to_string(index.selected) + " selected:";
  for (const EntryBlock& b : index.blocks)
    out += " " + std::to_string(b.count) + "@" + std::to_string(b.offset) +
           ":" + std::to_string(b.size) + "/" +
           std::to_string(b.checksum % 1000);
  return out;
}

TEST(BlockIndexerTest, NotesBlocksTheirChecksumsAndKeptBytes) {
  const size_t gap = StoreIndex::kMaxGap;
  const std::string ws(gap, ' ');
  const std::vector<std::string> abc = {"a", "b.example", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    size_t size;
    std::vector<std::string> seps;
    std::string filter;
    std::vector<std::pair<size_t, size_t>> blocks;
    size_t selected;
  } cases[] = {
      {"short separators", abc, 10, {",", " \n, "}, "", {{0, 3}}, 3},
      {"a separator of the longest kept",
       abc,
       10,
       {"," + ws.substr(1), ","},
       "",
       {{0, 3}},
       3},
      {"one byte longer", abc, 10, {"," + ws, ","}, "", {{0, 1}, {1, 2}}, 3},
      {"long runs on both sides",
       abc,
       10,
       {ws + "," + ws, ws + ","},
       "",
       {{0, 1}, {1, 1}, {2, 1}},
       3},
      {"a block ends at its byte bound",
       abc,
       600 << 10,
       {",", ","},
       "",
       {{0, 2}, {2, 1}},
       3},
      {"filtered", abc, 10, {",", ws + ","}, "example", {{1, 1}}, 1},
      {"filtered, none", abc, 10, {",", ","}, "nothing", {}, 0},
      {"filtered, large entries",
       abc,
       300 << 10,
       {",", ","},
       "a",
       {{0, 1}, {1, 1}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [content, spans] = Layout(c.names, c.size, c.seps);
    std::string expected_kept;
    StoreIndex expected =
        Expected(content, spans, c.blocks, c.selected, &expected_kept);
    for (size_t piece : {size_t{5}, size_t{4096}, content.size()}) {
      SCOPED_TRACE(piece);
      StoreIndex index;
      index.entries = 99;  // emptied first
      KeptBytes kept;
      BlockIndexer indexer(&index, c.filter, &kept);
      EXPECT_EQ(!c.filter.empty(), indexer.filtered());
      Walk(content, spans, piece, &indexer);
      EXPECT_EQ(Describe(expected), Describe(index));
      std::string got(kept.size(), '\0');
      kept.Copy(0, got.data(), got.size());
      EXPECT_TRUE(expected_kept == got) << got.size();
    }
  }
}

TEST(BlockIndexerTest, BlocksHoldAtMostTheirCountOfEntries) {
  std::vector<std::string> names(2 * StoreIndex::kBlockEntries + 3, "n");
  auto [content, spans] =
      Layout(names, 4, std::vector<std::string>(names.size() - 1, ","));
  StoreIndex index;
  BlockIndexer indexer(&index, "", nullptr);
  Walk(content, spans, 100, &indexer);
  std::string unused;
  const size_t n = StoreIndex::kBlockEntries;
  EXPECT_EQ(Describe(Expected(content, spans, {{0, n}, {n, n}, {2 * n, 3}},
                              names.size(), &unused)),
            Describe(index));
}

TEST(BlockIndexerTest, AResetForgetsEverythingNotedBefore) {
  // The list read first is replaced by a later one (a repeated key).
  auto [first, first_spans] = Layout({"a", "b"}, 8, {","});
  auto [second, second_spans] = Layout({"c"}, 8, {});
  for (const char* filter : {"", "c"}) {
    SCOPED_TRACE(filter);
    StoreIndex index;
    KeptBytes kept;
    BlockIndexer indexer(&index, filter, &kept);
    Walk(first, first_spans, 3, &indexer);
    indexer.Reset();
    Walk(second, second_spans, 3, &indexer);
    std::string expected_kept;
    EXPECT_EQ(
        Describe(Expected(second, second_spans, {{0, 1}}, 1, &expected_kept)),
        Describe(index));
    EXPECT_EQ(expected_kept.size(), kept.size());
  }
}

}  // namespace
}  // namespace certlift
