/*
 * Drives EntryReader and KeepText over literal bytes, with no checking pass run first, and
 * compares what comes out. One Certificate is reused across the calls of a test, so a field left
 * over from an earlier entry would show. The bytes and the arena are declared ahead of the entry
 * because its texts view one or the other.
 */
#include "store/entry_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace certlift {
namespace {

// Tells a text viewed in place from one copied into the arena.
bool Within(TextView t, std::string_view bytes) {
  return t.data() >= bytes.data() &&
         t.data() + t.size() <= bytes.data() + bytes.size();
}

TEST(EntryReaderTest, ReadsEachEntryOfABlockInTurn) {
  const std::string bytes =
      R"({"domain":{"main":"a.org","sans":["x","y\n"]},"certificate":"Yw==",)"
      R"("key":"az\/","Store":"s","extra":{"n":[1,{"m":"}"}]}} ,)"
      "\n null, {\"DOMAIN\":{\"MAIN\":\"caf\xC3\xA9\"},\"domain\":null,"
      R"("certificate":"c","certificate":"\u0041"}, {})";
  std::deque<std::string> arena;
  EntryReader reader(bytes, &arena);
  Certificate e;
  ASSERT_TRUE(reader.Next(&e));
  EXPECT_EQ("a.org", e.Domain.Main);
  EXPECT_TRUE(Within(e.Domain.Main, bytes));
  EXPECT_EQ((std::vector<TextView>{"x", "y\n"}), e.Domain.Sans);
  EXPECT_EQ("Yw==", e.Certificate);
  EXPECT_EQ("az/", e.Key);
  // The escaped slash forces a rewritten copy.
  EXPECT_FALSE(Within(e.Key, bytes));
  EXPECT_EQ("s", e.Store);

  ASSERT_TRUE(reader.Next(&e));  // null: every field empty
  EXPECT_EQ("", e.Domain.Main);
  EXPECT_TRUE(e.Domain.Sans.empty());
  EXPECT_EQ("", e.Key);

  ASSERT_TRUE(reader.Next(&e));  // the last occurrence of a key wins
  // DOMAIN folds to the same field as domain, so the later null empties it.
  EXPECT_EQ("", e.Domain.Main);
  EXPECT_EQ("A", e.Certificate);

  ASSERT_TRUE(reader.Next(&e));
  EXPECT_EQ("", e.Certificate);
  EXPECT_FALSE(reader.Next(&e));
}

TEST(EntryReaderTest, SkipsDeepUnknownMembersWithoutRecursion) {
  // Far deeper than the checking pass accepts: only a reader that counts
  // levels instead of recursing gets through.
  const int depth = 1000000;
  // Were the quoted bracket counted, the depth would reach zero one bracket early and leave a
  // stray ] where a comma is due.
  std::string bytes = R"({"x":)" + std::string(depth, '[') + "\"]\"" +
                      std::string(depth, ']') + R"(,"key":"k"})";
  std::deque<std::string> arena;
  EntryReader reader(bytes, &arena);
  Certificate e;
  ASSERT_TRUE(reader.Next(&e));
  EXPECT_EQ("k", e.Key);
}

TEST(EntryReaderTest, BytesThatWereNotCheckedAreRefused) {
  struct Case {
    const char* bytes;
    int entries;  // read before the refusal
  } cases[] = {
      {"", 0},
      {"{", 0},
      {R"({"key":"ab)", 0},
      {R"({"key":"a\)", 0},
      {R"({"key":"\u12)", 0},
      {R"({"key" "a"})", 0},
      {R"({"x":[1,2})", 0},
      {R"({"domain":{"sans":["a")", 0},
      {"nul", 0},
      {R"({"key":"a"} {})", 1},
      {R"({"key":"a"},)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::deque<std::string> arena;
    EntryReader reader(c.bytes, &arena);
    Certificate e;
    for (int i = 0; i < c.entries; ++i) ASSERT_TRUE(reader.Next(&e));
    // The last two rows fail after one entry: one lacks the comma, the other has nothing behind
    // it.
    EXPECT_FALSE(reader.Next(&e));
  }
}

TEST(EntryReaderTest, ArenaKeepsTextsInPlaceAndClearsForReuse) {
  std::deque<std::string> arena;
  std::vector<TextView> kept;
  for (int i = 0; i < 100; ++i)
    kept.push_back(KeepText(&arena, std::string(100 + i, 'a' + i % 26), 50));
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(std::string(100 + i, 'a' + i % 26), kept[i]);
  // The texts total 14950 bytes and each block is reserved at 4096, the lower clamp, so several
  // are needed.
  EXPECT_GT(arena.size(), 1u);
  ClearTexts(&arena);
  ASSERT_EQ(1u, arena.size());
  EXPECT_TRUE(arena.front().empty());
  EXPECT_GE(arena.front().capacity(), 4096u);
}

}  // namespace
}  // namespace certlift
