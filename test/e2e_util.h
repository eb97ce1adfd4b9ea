// What the end-to-end tests share: store building, running the program
// under test and reading its log.
#ifndef CERTLIFT_TEST_E2E_UTIL_H_
#define CERTLIFT_TEST_E2E_UTIL_H_

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "subprocess.h"

namespace certlift {

/// Path of the program under test, from the test binary's first argument.
extern std::string g_certlift;

/// One store entry as JSON; `cert` and `key` are base64 texts as stored,
/// and the entry's one alternative name is "www." + `main`.
std::string Entry(const std::string& main, const std::string& cert,
                  const std::string& key);

/// A whole store whose "myresolver" holds an account and `entries`.
std::string Store(const std::vector<std::string>& entries);

void WriteFile(const std::filesystem::path& path, const std::string& content);

/// The names in the working directory, in UTF-8.
std::set<std::string> Listing();

/// Splits the log `out` into lines, expecting each to carry `tag` ("FTAL"
/// or "ERRO") and a time stamp, and returns the messages sorted.
std::vector<std::string> LogMessages(const std::string& out,
                                     const std::string& tag);

/// Runs the program under test in the working directory.
ProcessResult Certlift(const std::vector<std::string>& args = {});

/// The environment setting that turns the leak check of a sanitizer build
/// off, for strace to hand the program (strace's -E): that check cannot
/// work in a process being traced.
std::string WithoutLeakCheck();

#ifndef _WIN32
/// A process of the user `uid` (started by root) that swaps the symbolic
/// link `link` between the texts `a` and `b` as fast as it can, each time
/// by renaming a new link over it, until it is ended with the object.
struct LinkSwapper {
  LinkSwapper(const std::string& link, const std::string& a,
              const std::string& b, unsigned uid);
  ~LinkSwapper();
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  int pid = -1;
};
#endif

}  // namespace certlift

#endif  // CERTLIFT_TEST_E2E_UTIL_H_
