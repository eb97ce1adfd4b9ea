#include <gtest/gtest.h>

#include <string>

#include "platform/leftover_files.h"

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

}  // namespace
}  // namespace certlift
