/*
 * Checks which command lines ProgramRefusal turns down and what it says, without starting a
 * program. Each table row pairs a command line with a part of the expected message, and one loop
 * runs them all. Two checks after it cover the advice given in a refusal and the escaping of
 * control characters.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "watch/child_program.h"

namespace certlift {
namespace {

// Rows come in near pairs that mark the borders: "reload.cmd" passes alone but not with "{}", and
// "50%" is refused for a batch file but not for reload.exe. An interpreter such as cmd is refused
// only with "{}".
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
      // Any spelling the system runs as a batch file.
      {{"reload.cmd::$DATA", "{}"}, "cannot take {}"},
      {{"RELOAD.CMD:$data. ", "{}"}, "cannot take {}"},
      // The command interpreters, however named.
      {{"cmd", "/c", "echo", "{}"}, "is cmd.exe, which reads its command"},
      {{"C:\\Windows\\System32\\CMD.EXE", "/c", "{}"}, "is cmd.exe"},
      {{"cmd.exe. ", "/c", "{}"}, "is cmd.exe"},
      {{"powershell", "-Command", "{}"}, "is powershell.exe"},
      {{"pwsh.exe", "-c", "{}"}, "is pwsh.exe"},
      {{"cmd", "/c", "reload.cmd"}, ""},
      {{"powershell", "-File", "reload.ps1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front() + " " + c.argv.back());
    std::string refusal = ProgramRefusal(c.argv);
    // An empty part needs its own exact check, since find("") succeeds in any message.
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refused), std::string::npos) << refusal;
      // Searching backwards from position 0 can match only there, so this tests the prefix.
      EXPECT_EQ(refusal.rfind("-exec: ", 0), 0u) << refusal;
    }
  }
  EXPECT_NE(ProgramRefusal({"reload.cmd", "{}"}).find("CERTLIFT_CHANGED"),
            std::string::npos);
  // Control characters are written as other option errors write them.
  EXPECT_EQ(
      "-exec: cmd.exe would change the argument 'a\\nb\\x1b[8m' of the "
      "batch file r\\t.bat (it holds %, a double quote or a line break)",
      ProgramRefusal({"r\t.bat", "a\nb\x1b[8m"}));
}

}  // namespace
}  // namespace certlift
