// What the end-to-end tests of certlift-watch share: the watcher as a
// process, stores made of numbered entries, and the log read back.
#ifndef CERTLIFT_WATCH_E2E_UTIL_H_
#define CERTLIFT_WATCH_E2E_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "test_support.h"

namespace certlift {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Files = std::map<std::string, std::string>;

/// certlift-watch beside the certlift under test, unless named outright.
inline std::string WatchProgram() {
  const char* named = std::getenv("CERTLIFT_WATCH");
  if (named != nullptr && *named != '\0') return named;
  return (fs::path(g_certlift).parent_path() / "certlift-watch").string();
}

/// The time a stop may take: a second, or what the environment allows a
/// build that runs several times slower (the sanitizer builds).
inline double StopLimit() {
  const char* limit = std::getenv("CERTLIFT_STOP_SECONDS");
  return limit != nullptr && std::atof(limit) > 0 ? std::atof(limit) : 1.0;
}

/// Waits until `done` holds, checking every 10 ms, for `seconds` at most;
/// returns whether it held.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 20) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1e3));
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// The .crt and .key files in `dir` with their content.
inline Files Outputs(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".crt") || name.ends_with(".key"))
      files[name] = ReadBytes(e.path());
  }
  return files;
}

/// A certlift-watch process started in `dir`, its standard output and
/// error in a file; killed when the test leaves it running.
/// `launcher`, when given, is run with certlift-watch and `args` after its
/// own arguments (a program that changes how it runs, as setpriv).
struct Watcher {
  Watcher(const fs::path& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& launcher = {})
      : log_path(dir.string() + ".log") {
    int out =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string program = WatchProgram();
    pid = out < 0 ? -1 : fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
      std::vector<std::string> copy = launcher;
      copy.push_back(program);
      copy.insert(copy.end(), args.begin(), args.end());
      program = copy.front();
      std::vector<char*> argv;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(program.c_str(), argv.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    // Until its handlers are in place: a signal before that ends it as
    // any program that has not started yet.
    WaitFor([this] { return Catches(SIGTERM) || ended_early(); });
  }
  ~Watcher() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove(log_path);
  }

  std::string Log() const { return ReadBytes(log_path); }

  /// Whether the process catches `signal` (SigCgt in its status).
  bool Catches(int signal) const {
    std::istringstream lines(
        ReadBytes("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("SigCgt:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
  }

  bool ended_early() const {
    siginfo_t info{};
    return pid <= 0 ||
           waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }

  /// Sends `signal` and waits up to `seconds` for the end; returns the
  /// exit status (-1 when ended by a signal or still running then) and sets
  /// `took` to the time from the signal to the end.
  int Stop(int signal, double seconds, double* took) {
    Clock::time_point sent = Clock::now();
    kill(pid, signal);
    int wstatus = 0;
    bool gone = WaitFor([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; },
                        seconds);
    *took = std::chrono::duration<double>(Clock::now() - sent).count();
    if (!gone) return -1;
    ended = true;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  pid_t pid = -1;
  bool ended = false;
  fs::path log_path;
};

/// The placeholder bytes of `suffix` for entry `i` as of `version`; their
/// length varies, so that a file half old, half new shows. No real
/// certificates or keys: texts that stand in for them.
inline std::string Content(const char* suffix, int i, int version) {
  std::string text = "entry " + std::to_string(i) + suffix + " version " +
                     std::to_string(version) + "\n";
  text.resize(
      100 + static_cast<size_t>(i * 7919 + version * 104729 + suffix[1] * 31) %
                900,
      static_cast<char>('a' + version % 26));
  return text;
}

inline std::string MainName(int i) {
  return "host" + std::to_string(i) + ".example.org";
}

/// The store whose entry i holds version `versions[i]`.
inline std::string StoreOf(const std::vector<int>& versions) {
  std::vector<std::string> entries;
  for (size_t i = 0; i < versions.size(); ++i) {
    int n = static_cast<int>(i);
    entries.push_back(Entry(MainName(n),
                            Base64Encode(Content(".crt", n, versions[i])),
                            Base64Encode(Content(".key", n, versions[i]))));
  }
  return Store(entries);
}

/// Every line of `log` as "TAG MESSAGE" without its time stamp, in order,
/// but the "[INFO]" ones unless `info`; lines of another form as they are.
inline std::vector<std::string> Messages(const std::string& log,
                                         bool info = false) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  std::string line;
  const std::regex form(
      R"(\[(ERRO|FTAL|WARN|INFO)\] \d{4}/\d\d/\d\d \d\d:\d\d (.*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      messages.push_back(line);
    } else if (info || m[1] != "INFO") {
      messages.push_back(m[1].str() + " " + m[2].str());
    }
  }
  return messages;
}

/// The log's messages other than those a store rewritten all the time may
/// give (missing for a moment, or changing through every read).
inline std::vector<std::string> Unexpected(const std::string& log) {
  std::vector<std::string> odd;
  for (const std::string& m : Messages(log)) {
    if (m.rfind("ERRO waiting for store file '", 0) == 0) continue;
    if (m.find("kept changing while it was read") != std::string::npos)
      continue;
    if (m.find("No such file or directory") != std::string::npos) continue;
    odd.push_back(m);
  }
  return odd;
}

struct Folders {
  Folders() {
    fs::create_directory(scratch.path / "store");
    fs::create_directory(scratch.path / "out");
  }
  ScopedTempDir scratch;
  fs::path store_dir = scratch.path / "store";
  fs::path store = store_dir / "acme.json";
  fs::path out = scratch.path / "out";
};

}  // namespace certlift

#endif  // CERTLIFT_WATCH_E2E_UTIL_H_
