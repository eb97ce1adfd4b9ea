#include "platform/new_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace certlift {
namespace {

TEST(LeftoverFilesTest, OnlyNamesMadeAsARunMakesThemAreNewFiles) {
  struct Case {
    const char* file;
    const char* leaf;  // null: not a new file's name
  } cases[] = {
      {".a.example.crt.0123456789ab.tmp", "a.example.crt"},
      {".a.b.c.ffffffffffff.tmp", "a.b.c"},
      {"a.example.crt.0123456789ab.tmp", nullptr},    // not hidden
      {".a.example.crt.0123456789AB.tmp", nullptr},   // upper case
      {".a.example.crt.0123456789a.tmp", nullptr},    // 11 digits
      {".a.example.crt.0123456789abc.tmp", nullptr},  // 13 digits
      {".a.example.crt-0123456789ab.tmp", nullptr},   // no dot before
      {".a.example.crt.0123456789ab.tmp2", nullptr},  // no ".tmp" end
      {"..0123456789ab.tmp", nullptr},                // no name
      {".x.0123456789ag.tmp", nullptr},               // not hex
  };
  for (const Case& c : cases) {
    std::string leaf;
    EXPECT_EQ(c.leaf != nullptr, IsNewFileName(c.file, &leaf)) << c.file;
    if (c.leaf != nullptr) {
      EXPECT_EQ(c.leaf, leaf) << c.file;
    }
  }
}

TEST(NewFileNameTest, EveryNameMadeIsReadBackAsThePartOfTheNameItCarries) {
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    std::string leaf;
    std::string carried;
  } cases[] = {
      {"a.example.crt", "a.example.crt"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(251, 'x') + ".key", std::string(200, 'x')},
      // 199 bytes, then a character of two that would end past 200.
      {std::string(199, 'x') + two_byte + ".crt", std::string(199, 'x')},
      {std::string(198, 'x') + two_byte + "y.crt",
       std::string(198, 'x') + two_byte},
  };
  for (const Case& c : cases) {
    const std::string name = NewFileName(c.leaf, 0xfedcba9876543210u);
    EXPECT_LE(name.size(), 255u) << c.leaf;
    EXPECT_EQ("." + c.carried + ".0123456789ab.tmp", name);
    std::string leaf;
    ASSERT_TRUE(IsNewFileName(name, &leaf)) << name;
    EXPECT_EQ(c.carried, leaf);
    EXPECT_EQ(c.carried, NewFileLeaf(c.leaf));
  }
  // Longer than any name made: not one of ours.
  std::string leaf;
  EXPECT_FALSE(
      IsNewFileName("." + std::string(201, 'x') + ".0123456789ab.tmp", &leaf));
}

}  // namespace
}  // namespace certlift
