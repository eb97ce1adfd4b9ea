/*
 * Checks the sources and the kept store against content built here, so that each expected byte is
 * known. The ReadInTurn tests drain a file on a virtual disk, once to its end for several sizes
 * and once into a failing read. The KeptStore test runs the checking pass over the same content
 * cut into pieces of several sizes, then reads each noted block back through the store made from
 * the kept bytes.
 */
#include "store/store_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace certlift {
namespace {

/// `n` bytes that differ from piece to piece.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 through 26 letters repeat only after 26 bytes (a, h, o, v, c and so on), so pieces
  // of 7, 16 or 4096 bytes, none a multiple of 26, differ from their neighbours and a repeated or
  // swapped piece shows.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

/// Everything `source` gives up to its end, checking that no piece is
/// longer than `piece_size` and that the end stays the end.
std::string Drain(PieceSource* source, size_t piece_size, std::string* err) {
  std::string all;
  std::string_view piece;
  // Ends on a failure as well as on the empty piece; err tells the two apart afterwards, so the
  // caller must pass it in empty.
  while (source->Next(&piece, err) && !piece.empty()) {
    EXPECT_LE(piece.size(), piece_size);
    all.append(piece);
  }
  if (err->empty()) {
    EXPECT_TRUE(source->Next(&piece, err));
    EXPECT_TRUE(piece.empty());
  }
  return all;
}

TEST(ReadInTurnTest, GivesTheStoreInOrderWhateverItsPieces) {
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 16}, {1, 16}, {16, 16}, {17, 16}, {1000, 7}, {100000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.piece));
    VirtualDisk disk;
    disk.files["s"] = Bytes(c.size);
    std::string err;
    std::unique_ptr<StoreFile> file = disk.OpenStore("s", &err);
    ASSERT_TRUE(file) << err;
    ReadInTurn source(file.get(), c.piece);
    EXPECT_TRUE(Drain(&source, c.piece, &err) == disk.files["s"]);
    EXPECT_EQ("", err);
  }
}

TEST(ReadInTurnTest, AFailedReadEndsTheSourceWithItsText) {
  VirtualDisk disk;
  disk.files["s"] = Bytes(1000);
  // Three reads of 100 bytes succeed before the failure, hence the 300 bytes expected below.
  disk.read_failures["s"] = {3, "read s: Input/output error"};
  std::string err;
  std::unique_ptr<StoreFile> file = disk.OpenStore("s", &err);
  ASSERT_TRUE(file) << err;
  ReadInTurn source(file.get(), 100);
  std::string got = Drain(&source, 100, &err);
  EXPECT_EQ(disk.files["s"].substr(0, 300), got);
  EXPECT_EQ("read s: Input/output error", err);
}

/// A store whose entries are `entries`, the list given after `before`.
std::string Store(const std::vector<std::string>& entries,
                  const std::string& before = "") {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : " ,\n") + e;
  return R"({"myresolver":{)" + before + R"("Account":{"Email":"a@b"},)" +
         R"("Certificates":[)" + list + "]}}";
}

std::string Entry(const std::string& main, size_t key) {
  return R"({"domain":{"main":")" + main + R"(","sans":["x.)" + main +
         R"("]},"key":")" + std::string(key, 'k') + R"("})";
}

// The pass, given a store in pieces of any size, keeps exactly the bytes of
// the blocks it notes, and the kept store gives each block back.
TEST(KeptStoreTest, HoldsTheBytesOfEveryNotedBlockAndNothingElse) {
  std::vector<std::string> entries;
  // Of the numbers 0 to 299, 43 are multiples of 7 (0 to 294), which gives the count expected for
  // the filter "hit". Every fiftieth entry has a key of 20000 bytes, so that it spans several
  // pieces of 4096; the other keys run from 0 to 12 bytes.
  for (int i = 0; i < 300; ++i)
    entries.push_back(Entry((i % 7 == 0 ? "hit" : "miss") + std::to_string(i),
                            i % 50 == 0 ? 20000 : i % 13));
  struct Case {
    std::string content;
    const char* filter;
    size_t selected;
  } cases[] = {
      {Store(entries), "", 300},
      {Store(entries), "hit", 43},
      {Store(entries), "nothing", 0},
      // A list that a later one replaces keeps nothing.
      {R"({"myresolver":{"Certificates":[)" + Entry("hit.old", 5000) +
           R"(],"Certificates":[)" + Entry("hit.new", 10) + "]}}",
       "hit", 1},
  };
  for (const Case& c : cases) {
    // A piece of one byte cuts the content at every possible place, while 1 << 20 exceeds each
    // content here and gives it whole.
    for (size_t piece : {1, 7, 4096, 1 << 20}) {
      SCOPED_TRACE(std::string(c.filter) + " in " + std::to_string(piece));
      std::vector<std::string_view> pieces;
      for (size_t at = 0; at < c.content.size(); at += piece)
        pieces.push_back(std::string_view(c.content).substr(at, piece));
      KeptBytes kept;
      CheckOptions options;
      options.index = true;
      options.filter = c.filter;
      options.keep = &kept;
      StoreIndex index;
      std::string err;
      ASSERT_EQ(CheckResult::Valid,
                CheckStorePieces(pieces, options, &index, &err))
          << err;
      EXPECT_EQ(c.selected, index.selected);
      // Equal sums show that no byte outside the final blocks stays kept, including those of the
      // list that was replaced.
      uint64_t blocks = 0;
      for (const EntryBlock& b : index.blocks) blocks += b.size;
      EXPECT_EQ(blocks, kept.size());
      std::unique_ptr<StoreFile> store =
          KeptStore(index, std::move(kept), FileIdentity{1, 2});
      EXPECT_EQ((FileIdentity{1, 2}), store->identity);
      for (const EntryBlock& b : index.blocks) {
        // Asking for 10 bytes more than the block holds shows that a read is cut off at the
        // block's end.
        std::string buf(b.size + 10, '?');
        size_t got = 0;
        ASSERT_TRUE(
            store->ReadAt(b.offset, buf.data(), buf.size(), &got, &err));
        ASSERT_EQ(b.size, got);
        EXPECT_TRUE(buf.substr(0, got) == c.content.substr(b.offset, b.size));
        ASSERT_TRUE(store->ReadAt(b.offset + 1, buf.data(), 3, &got, &err));
        EXPECT_EQ(c.content.substr(b.offset + 1, 3), buf.substr(0, got));
      }
      // Starts at a nonzero value so that the check below proves ReadAt itself set it to 0.
      size_t got = 99;
      char byte;
      ASSERT_TRUE(store->ReadAt(0, &byte, 1, &got, &err));
      EXPECT_EQ(0u, got);  // the store's start is no block's
    }
  }
}

}  // namespace
}  // namespace certlift
