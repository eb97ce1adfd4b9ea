#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "watch/child_program.h"

namespace certlift {
namespace {

TEST(ProgramRefusalTest, BatchFilesTakeNoNamesNorWordsCmdWouldChange) {
  const struct {
    std::vector<std::string> argv;
    std::string refused;  // a part of the message, or "" when it runs
  } cases[] = {
      {{"reload.exe", "{}"}, ""},
      {{"C:\\hooks\\reload", "{}"}, ""},
      {{"reload.cmd"}, ""},
      {{"reload.cmd", "a&b", "(x)", "^y", "two words"}, ""},
      {{"reload.cmd", "{}"}, "cannot take {}"},
      {{"C:\\hooks\\Reload.BAT", "-v", "{}"}, "cannot take {}"},
      {{"reload.cmd. . ", "{}"}, "cannot take {}"},
      {{"reload.cmdx", "{}"}, ""},
      {{"reload.cmd", "50%"}, "cmd.exe would change the argument '50%'"},
      {{"reload.bat", "say \"hi\""}, "would change"},
      {{"reload.bat", "a\nb"}, "would change"},
      {{"reload.bat", "a\rb"}, "would change"},
      {{"reload.exe", "50%", "\"q\""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front() + " " + c.argv.back());
    std::string refusal = ProgramRefusal(c.argv);
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refused), std::string::npos) << refusal;
      EXPECT_EQ(refusal.rfind("-exec: ", 0), 0u) << refusal;
    }
  }
  EXPECT_NE(ProgramRefusal({"reload.cmd", "{}"}).find("CERTLIFT_CHANGED"),
            std::string::npos);
}

}  // namespace
}  // namespace certlift
