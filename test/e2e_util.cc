/*
 * Gives the end-to-end tests their fixtures and holds the suite's entry point. Store text is built
 * by joining JSON strings, written to the working directory and fed to the program under test,
 * whose log is then cut into sorted messages for comparison. The program's path is shared state:
 * main sets it before any test runs, and Certlift reads it on each call.
 */
#include "e2e_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace certlift {

namespace fs = std::filesystem;

std::string g_certlift;

std::string Entry(const std::string& main, const std::string& cert,
                  const std::string& key) {
  // The arguments are pasted in unescaped, so a quote or backslash in one would break the JSON.
  return R"({"domain":{"main":")" + main + R"(","sans":["www.)" + main +
         R"("]},"certificate":")" + cert + R"(","key":")" + key +
         R"(","Store":"default"})";
}

std::string WithoutLeakCheck() {
  const char* options = getenv("ASAN_OPTIONS");
  // An unset variable counts as empty, since a std::string must not be built from null.
  return std::string("ASAN_OPTIONS=") + (options ? options : "") +
         ":detect_leaks=0";
}

std::string Store(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"myresolver":{"Account":{"Email":"ops@example.org",)"
         R"("Registration":{"body":{"status":"valid","contact":[]},)"
         R"("uri":"https://acme.invalid/acct/1"},"PrivateKey":"",)"
         R"("KeyType":"4096"},"Certificates":[)" +
         list + "]}}";
}

void WriteFile(const fs::path& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the content is flushed before a
  // test goes on.
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> Listing() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) {
    std::u8string name = e.path().filename().u8string();
    names.emplace(name.begin(), name.end());
  }
  return names;
}

std::vector<std::string> LogMessages(const std::string& out,
                                     const std::string& tag) {
  std::vector<std::string> messages;
  // `tag` becomes part of the pattern, so it must hold no regex metacharacters.
  std::regex line(R"(\[)" + tag + R"(\] \d{4}/\d\d/\d\d \d\d:\d\d (.*))");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    EXPECT_NE(std::string::npos, end) << "unterminated line";
    // EXPECT_NE does not stop the loop; without this break, npos + 1 would wrap `start` to 0 and
    // loop forever.
    if (end == std::string::npos) break;
    std::string text = out.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    // A line that does not match is kept whole, so the message count still fits the log.
    messages.push_back(m.size() > 1 ? m[1].str() : text);
    start = end + 1;
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

ProcessResult Certlift(const std::vector<std::string>& args) {
  return RunProcess(g_certlift, args, fs::current_path());
}

#ifndef _WIN32
LinkSwapper::LinkSwapper(const std::string& link, const std::string& a,
                         const std::string& b, unsigned uid) {
  const std::string next = link + ".next";
  pid = fork();
  if (pid != 0) return;
  // Groups go first: after setuid the process may no longer change them.
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
    _exit(127);
  for (;;) {
    for (const std::string* text : {&a, &b}) {
      // symlink fails on an existing name, such as one left by a failed rename.
      unlink(next.c_str());
      if (symlink(text->c_str(), next.c_str()) != 0) _exit(126);
      rename(next.c_str(), link.c_str());
    }
  }
}

LinkSwapper::~LinkSwapper() {
  // After a failed fork pid is -1, and kill(-1) would signal every process it may reach.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
#endif

}  // namespace certlift

/// The exit status of a suite that skipped tests and failed none.
constexpr int kSkipped = 77;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s PATH-TO-CERTLIFT [gtest flags]\n", argv[0]);
    return 2;
  }
  // Made absolute so that it still holds when tests change folders.
  certlift::g_certlift = std::filesystem::absolute(argv[1]).string();
#ifndef _WIN32
  umask(022);
#endif
  int status = RUN_ALL_TESTS();
  // A test that could not run here is not a test that passed: with nothing
  // failed, the suite ends as skipped (ctest's SKIP_RETURN_CODE), and
  // misc/test-all.sh names what was skipped, and why.
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
    return kSkipped;
  return status;
}
