/*
 * Checks the Windows file-name rules: which names IsDeviceName takes for devices, that
 * IsPlainFileName turns such a name down, and that FileNameHash ignores case but still tells
 * different names apart. The loops print the name that failed.
 */
#include <gtest/gtest.h>

#include "export/export.h"
#include "platform/platform.h"

namespace certlift {
namespace {

TEST(IsDeviceNameTest, DeviceNamesInEverySpelling) {
  for (const char* name :
       {"CON", "con.crt", "Prn.key", "aux.example.org.crt", "NUL", "nul..crt",
        "CON .crt", "con  ", "COM1.crt", "com9.key", "LPT1", "lpt5.example.key",
        "COM\xC2\xB9.crt", "LPT\xC2\xB3.key"})
    EXPECT_TRUE(IsDeviceName(name)) << name;
  // Near misses: "COM10.crt" leaves "10" after the stem, two digits where one is allowed, and "
  // con.crt" keeps its leading space, since only spaces at the end are dropped.
  for (const char* name :
       {"", ".crt", "CONS.crt", "xcon.crt", " con.crt", "COM.crt", "COM10.crt",
        "LPTX.key", "com1x.crt", "COM\xC2\xB4.crt", "example.con",
        "nul-example.crt", "auxiliary.key"})
    EXPECT_FALSE(IsDeviceName(name)) << name;
}

TEST(IsDeviceNameTest, DeviceNamesAreNotPlainFileNames) {
  EXPECT_FALSE(IsPlainFileName("con.example.org.crt"));
  EXPECT_TRUE(IsPlainFileName("console.example.org.crt"));
}

TEST(FileNameHashTest, SpellingsOfOneFileShareAHash) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {"Shop.Example.ORG.crt", "shop.example.org.crt"},
      {"B\xC3\x9C"
       "CHER.crt",
       "b\xC3\xBC"
       "cher.crt"},                                      // BÜCHER, bücher
      {"\xD0\x9A\xD0\x9D\xD0\x98\xD0\x93\xD0\x98.key",   // КНИГИ
       "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8.key"},  // книги
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileNameHash(c.a), FileNameHash(c.b)) << c.a;
  // Different files keep apart: a hash that ignores its input would pass
  // the loop above.
  EXPECT_NE(FileNameHash("a.crt"), FileNameHash("a.key"));
  // Case is folded but accents are not: ü becomes Ü, not U, so these two names differ.
  EXPECT_NE(FileNameHash("b\xC3\xBC"
                         "cher.crt"),
            FileNameHash("bucher.crt"));
}

}  // namespace
}  // namespace certlift
