/*
 * Checks the hook's command lines, name list and environment as plain values; no program is
 * started. The cases centre on the edges: arguments that merely contain braces, names that look
 * like options or hold control characters, and sizes at and just past a limit.
 */
#include "watch/hook.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace certlift {
namespace {

using Line = std::vector<std::string>;
using Lines = std::vector<Line>;

TEST(HookTest, TheCommandRunsAsGivenWithoutBraces) {
  Line reload = {"rc-service", "postfix", "reload"};
  EXPECT_EQ(Lines{reload}, HookCommandLines(reload, {"a.crt", "a.key"}, 1000));
  // Only an argument that is exactly "{}" takes names.
  Line near = {"sh", "-c", "echo {} x{}", "{}x"};
  EXPECT_EQ(Lines{near}, HookCommandLines(near, {"a.crt"}, 1000));
}

TEST(HookTest, BracesTakeTheNamesEachStartingWithDotSlash) {
  // An entry named like an option stays a file name.
  Line tar = {"tar", "-cf", "../backup.tar", "{}"};
  // The names come back with ">" and ";" untouched: they are separate arguments, so the "./"
  // prefix is the only change made to them.
  Lines got = HookCommandLines(
      tar, {"--checkpoint-action=exec=id>PWNED;.crt", "-rf.test.key"}, 1000);
  EXPECT_EQ(
      (Lines{{"tar", "-cf", "../backup.tar",
              "./--checkpoint-action=exec=id>PWNED;.crt", "./-rf.test.key"}}),
      got);
  EXPECT_EQ((Lines{{"cp", "./a.crt", "./b.crt", "/dest"}}),
            HookCommandLines({"cp", "{}", "/dest"}, {"a.crt", "b.crt"}, 1000));
  // With no names the "{}" vanishes, but the command still makes one line.
  EXPECT_EQ((Lines{{"x"}}), HookCommandLines({"x", "{}"}, {}, 1000));
}

TEST(HookTest, NamesThatDoNotFitAreSpreadOverSeveralLines) {
  std::vector<std::string> names;
  // Each name is 205 to 209 bytes, so with 8-byte pointers an argument costs up to 220 and a
  // 131072-byte line holds roughly 600 of them. The running number keeps the names distinct, so a
  // swapped or repeated one shows.
  for (int i = 0; i < 24000; ++i)
    names.push_back(std::string(200, 'a' + i % 26) + std::to_string(i) +
                    (i % 2 ? ".key" : ".crt"));
  const size_t limit = 128 << 10;
  Lines lines = HookCommandLines({"ls", "-l", "{}", "--"}, names, limit);
  ASSERT_GT(lines.size(), 1u);
  size_t at = 0;
  for (const Line& line : lines) {
    size_t bytes = 0;
    for (const std::string& arg : line) bytes += arg.size() + 1 + sizeof(char*);
    EXPECT_LE(bytes, limit);
    // Three fixed arguments and at least one name: no line may come out without names.
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ("ls", line[0]);
    EXPECT_EQ("-l", line[1]);
    EXPECT_EQ("--", line.back());
    // The bounds skip the two arguments before the names and the one after. `at` runs on across
    // lines, so a name lost, doubled or out of order fails here or at the final count.
    for (size_t i = 2; i + 1 < line.size(); ++i)
      EXPECT_EQ("./" + names[at++], line[i]);
  }
  EXPECT_EQ(names.size(), at);
  // A name longer than any line fits goes alone.
  Lines alone = HookCommandLines({"x", "{}"}, {"a", std::string(100, 'b')}, 60);
  // With 8-byte pointers "x" costs 10 and "./a" 12, which fits in 60; the long name costs 111 and
  // would fit nowhere, so it gets a line to itself.
  EXPECT_EQ((Lines{{"x", "./a"}, {"x", "./" + std::string(100, 'b')}}), alone);
}

TEST(HookTest, EachNameIsOneLineThatNoOtherNameGives) {
  struct Case {
    std::string name;
    std::string listed;
  } cases[] = {
      {"a.example.org.crt", "a.example.org.crt"},
      {"b\xc3\xbc \"q\" ok.key", "b\xc3\xbc \"q\" ok.key"},
      {"evil\nvictim.example.org.key", R"(evil\nvictim.example.org.key)"},
      {R"(evil\nvictim.example.org.key)", R"(evil\\nvictim.example.org.key)"},
      {"\\", R"(\\)"},
      {std::string("n\0\r\t\x1b[8m\x7f.crt", 13),
       R"(n\x00\r\t\x1b[8m\x7f.crt)"},
      {"c1\xc2\x85\x9b.crt", R"(c1\u0085\x9b.crt)"},
  };
  std::vector<std::string> names;
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(c.listed, ListedName(c.name)) << c.name;
    names.push_back(c.name);
    expected += c.listed + "\n";
  }
  const std::string list = NameList(names);
  EXPECT_EQ(expected, list);
  // A raw newline let through from a name would make this count exceed the number of names.
  EXPECT_EQ(names.size(),
            static_cast<size_t>(std::count(list.begin(), list.end(), '\n')));
  // Index 1 is the count only because this list is short enough for CERTLIFT_CHANGED to come
  // before it.
  EXPECT_EQ(std::to_string(names.size()),
            HookEnvironment(names, "/o")[1].second);
}

TEST(HookTest, EnvironmentCarriesTheNamesWhileTheyAreSmall) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Vars{{"CERTLIFT_CHANGED", "a.crt\na.key\n"},
                  {"CERTLIFT_CHANGED_COUNT", "2"},
                  {"CERTLIFT_OUTPUT_DIR", "/srv/tls"}}),
            HookEnvironment({"a.crt", "a.key"}, "/srv/tls"));
  // 64 KiB of list exactly, then one byte more.
  std::vector<std::string> names(kChangedEnvLimit / 8, "123.crt");
  // Each name takes 7 bytes and a newline, so 65536 / 8 = 8192 names fill the limit exactly and
  // the list is still included.
  EXPECT_EQ(3u, HookEnvironment(names, "/o").size());
  // One more character makes 65537 bytes: the list is dropped, while the count and the folder
  // stay.
  names.back() = "1234.crt";
  Vars big = HookEnvironment(names, "/o");
  EXPECT_EQ((Vars{{"CERTLIFT_CHANGED_COUNT", std::to_string(names.size())},
                  {"CERTLIFT_OUTPUT_DIR", "/o"}}),
            big);
}

}  // namespace
}  // namespace certlift
