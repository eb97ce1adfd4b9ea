// certlift-watch.exe on real folders: the first export, a store renamed
// over and one written in place, the program of -exec given the names and
// ended at its time limit, a batch file as the program, and the watch going
// on after them. Ctrl-C is typed in its console by watch_console_check.py:
// wine (8.0) delivers no console event that a program sends
// (GenerateConsoleCtrlEvent fails with ERROR_INVALID_ACCESS without a
// console, and for Ctrl-Break with ERROR_INVALID_HANDLE in one it made).
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "gtest/gtest.h"
#include "platform/win32_util.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

/// Generous: the machine is shared, and wine starts slowly.
constexpr auto kPatience = std::chrono::seconds(120);

std::string FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool WaitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string EntryOf(const std::string& name) {
  return Entry(name, Base64Encode("CERT " + name), Base64Encode("KEY " + name));
}

std::string Quoted(const std::string& arg) { return "\"" + arg + "\""; }

/// certlift-watch.exe running in `dir`, its log in watch.log; ended when
/// the test ends.
struct Watcher {
  Watcher(const fs::path& dir, const std::vector<std::string>& args) {
    std::string line = Quoted(FromEnv("CERTLIFT_WATCH"));
    for (const std::string& arg : args) line += " " + Quoted(arg);
    std::wstring wline = WideFromUtf8(line);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileW((dir / "watch.log").c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = log;
    start.hStdError = log;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, dir.c_str(), &start, &info)) {
      CloseHandle(info.hThread);
      process = info.hProcess;
      pid = info.dwProcessId;
    }
    CloseHandle(log);
    log_path = dir / "watch.log";
  }
  ~Watcher() {
    if (process == nullptr) return;
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
      TerminateProcess(process, 99);
    CloseHandle(process);
  }
  std::string Log() const { return ReadBytes(log_path); }

  HANDLE process = nullptr;
  DWORD pid = 0;
  fs::path log_path;
};

bool Holds(const fs::path& path, const std::string& content) {
  std::error_code ec;
  return fs::exists(path, ec) && ReadBytes(path) == content;
}

bool Contains(const fs::path& path, const std::string& text) {
  std::error_code ec;
  return fs::exists(path, ec) &&
         ReadBytes(path).find(text) != std::string::npos;
}

TEST(WatchWin32, ExportsEachChangeAndRunsTheProgramWithTheNames) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store, Store({EntryOf("a.test")}));
  Watcher watcher(tmp.path, {"-acme", store.string(), "-exec",
                             FromEnv("CERTLIFT_RECORD_CALL"), "{}"});
  ASSERT_NE(watcher.process, nullptr) << GetLastError();
  fs::path calls = tmp.path / "calls.txt";

  // The first export, and the program given its names three ways.
  ASSERT_TRUE(WaitFor([&] {
    return Holds(tmp.path / "a.test.crt", "CERT a.test") &&
           Contains(calls, " stdin:");
  })) << watcher.Log();
  ASSERT_TRUE(Contains(calls,
                       "args:./a.test.crt|./a.test.key "
                       "env:a.test.crt,a.test.key, "
                       "stdin:a.test.crt,a.test.key,"))
      << ReadBytes(calls);
  // Its output is logged line by line, without the CR of Windows' lines.
  EXPECT_TRUE(WaitFor([&] {
    return Contains(watcher.log_path, "exec: recorded\n");
  })) << watcher.Log();

  // A store renamed over the old one.
  WriteFile(tmp.path / "acme.json.new",
            Store({EntryOf("a.test"), EntryOf("b.test")}));
  ASSERT_TRUE(MoveFileExW((tmp.path / "acme.json.new").c_str(), store.c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(WaitFor([&] {
    return Holds(tmp.path / "b.test.key", "KEY b.test") &&
           Contains(calls, "args:./b.test.crt|./b.test.key ");
  })) << watcher.Log()
      << ReadBytes(calls);

  // A store written in place.
  WriteFile(store, Store({EntryOf("c.test")}));
  ASSERT_TRUE(WaitFor([&] {
    return Holds(tmp.path / "c.test.crt", "CERT c.test") &&
           Contains(calls, "env:c.test.crt,c.test.key,");
  })) << watcher.Log()
      << ReadBytes(calls);

  // The watch goes on: every change above was taken in turn, with no
  // failure logged.
  EXPECT_EQ(WaitForSingleObject(watcher.process, 0), WAIT_TIMEOUT);
  EXPECT_EQ(watcher.Log().find("[ERRO]"), std::string::npos) << watcher.Log();
  EXPECT_EQ(watcher.Log().find("[FTAL]"), std::string::npos) << watcher.Log();
}

TEST(WatchWin32, HangingProgramIsEndedAndItsNamesGoToTheNextRun) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store, Store({EntryOf("a.test")}));
  WriteFile(tmp.path / "hang", "");
  Watcher watcher(tmp.path, {"-acme", store.string(), "-timeout", "2s", "-exec",
                             FromEnv("CERTLIFT_RECORD_CALL"), "{}"});
  ASSERT_NE(watcher.process, nullptr) << GetLastError();
  fs::path calls = tmp.path / "calls.txt";

  // The program hangs after its first call: it is ended at its time limit.
  ASSERT_TRUE(WaitFor([&] {
    return Contains(watcher.log_path, "still running after 2s: ended\n");
  })) << watcher.Log();
  ASSERT_TRUE(Contains(calls, "args:./a.test.crt|./a.test.key "))
      << ReadBytes(calls);

  // Exports go on, and the next run is given the names it was not done
  // with, with the new ones.
  fs::remove(tmp.path / "hang");
  WriteFile(store, Store({EntryOf("a.test"), EntryOf("b.test")}));
  ASSERT_TRUE(WaitFor([&] {
    return Holds(tmp.path / "b.test.crt", "CERT b.test") &&
           Contains(calls,
                    "\nargs:./a.test.crt|./a.test.key|./b.test.crt|"
                    "./b.test.key ");
  })) << watcher.Log()
      << ReadBytes(calls);
  EXPECT_EQ(WaitForSingleObject(watcher.process, 0), WAIT_TIMEOUT);
}

/// A batch file that records its first argument and CERTLIFT_CHANGED as
/// given, without letting cmd.exe read either.
constexpr char kRecordingScript[] =
    "@echo off\r\n"
    "setlocal EnableDelayedExpansion\r\n"
    "set \"arg=%~1\"\r\n"
    ">>calls.txt echo arg:!arg!\r\n"
    ">>calls.txt echo env:!CERTLIFT_CHANGED!\r\n";

/// A main name that, were it read by cmd.exe, makes a folder "pwned".
constexpr char kHostileName[] = "x&md;pwned&.test";

TEST(WatchWin32, BatchFileProgramIsRefusedNamesAsArguments) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store, Store({EntryOf(kHostileName)}));
  WriteFile(tmp.path / "hook.cmd", kRecordingScript);
  for (const char* program : {"hook.cmd", "HOOK.Bat", "hook.cmd. ."}) {
    SCOPED_TRACE(program);
    Watcher watcher(tmp.path, {"-acme", store.string(), "-exec",
                               (tmp.path / program).string(), "{}"});
    ASSERT_NE(watcher.process, nullptr) << GetLastError();
    // An option error: nothing is read, nothing runs.
    ASSERT_EQ(WaitForSingleObject(watcher.process, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(watcher.process, &status);
    EXPECT_EQ(status, 2u) << watcher.Log();
    EXPECT_TRUE(Contains(watcher.log_path, "CERTLIFT_CHANGED"))
        << watcher.Log();
    EXPECT_FALSE(fs::exists(tmp.path / "pwned"));
    EXPECT_FALSE(fs::exists(tmp.path / "calls.txt"));
    EXPECT_FALSE(fs::exists(tmp.path / (std::string(kHostileName) + ".crt")));
  }
}

TEST(WatchWin32, BatchFileProgramGetsTheOperatorsWordsAndNamesUnread) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store, Store({EntryOf(kHostileName)}));
  WriteFile(tmp.path / "hook.cmd", kRecordingScript);
  Watcher watcher(tmp.path, {"-acme", store.string(), "-exec",
                             (tmp.path / "hook.cmd").string(), "a&b(c)^d"});
  ASSERT_NE(watcher.process, nullptr) << GetLastError();
  fs::path calls = tmp.path / "calls.txt";
  ASSERT_TRUE(WaitFor([&] { return Contains(calls, "env:"); }))
      << watcher.Log();
  EXPECT_TRUE(Holds(tmp.path / (std::string(kHostileName) + ".crt"),
                    std::string("CERT ") + kHostileName));
  EXPECT_TRUE(Contains(calls, "arg:a&b(c)^d\r\n")) << ReadBytes(calls);
  EXPECT_TRUE(Contains(calls, std::string(kHostileName) + ".crt"))
      << ReadBytes(calls);
  // Nothing but the script ran.
  EXPECT_FALSE(fs::exists(tmp.path / "pwned"));
  EXPECT_EQ(watcher.Log().find("[ERRO]"), std::string::npos) << watcher.Log();
}

/// Main names that run commands wherever cmd.exe reads them.
const std::vector<std::string> kCommandNames = {"x&mkdir PWNED1&rem ",
                                                "y&ver&rem"};

TEST(WatchWin32, CommandInterpretersAreRefusedNamesHoweverNamed) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store,
            Store({EntryOf(kCommandNames[0]), EntryOf(kCommandNames[1])}));
  wchar_t system[MAX_PATH + 1];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH + 1), 0u);
  const fs::path cmd = fs::path(system) / "cmd.exe";
  // A copy and a second name of cmd.exe, in the store's folder.
  fs::copy_file(cmd, tmp.path / "tool.exe");
  std::vector<std::vector<std::string>> lines = {
      {"cmd", "/c", "echo", "{}"},
      {cmd.string(), "/c", "{}"},
      {"CMD.EXE. ", "/c", "{}"},
      {"powershell", "-Command", "echo", "{}"},
      {(tmp.path / "tool.exe").string(), "/c", "echo", "{}"},
      {(tmp.path / "reload.BAT::$DATA").string(), "{}"},
  };
  if (CreateHardLinkW((tmp.path / "other.exe").c_str(), cmd.c_str(), nullptr))
    lines.push_back({(tmp.path / "other.exe").string(), "/c", "{}"});
  for (const auto& line : lines) {
    SCOPED_TRACE(line.front());
    std::vector<std::string> args = {"-acme", store.string(), "-exec"};
    args.insert(args.end(), line.begin(), line.end());
    Watcher watcher(tmp.path, args);
    ASSERT_NE(watcher.process, nullptr) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(watcher.process, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(watcher.process, &status);
    EXPECT_EQ(status, 2u) << watcher.Log();
    EXPECT_TRUE(Contains(watcher.log_path, "cannot take {}")) << watcher.Log();
    EXPECT_FALSE(fs::exists(tmp.path / "PWNED1"));
    EXPECT_FALSE(fs::exists(tmp.path / (kCommandNames[1] + ".crt")));
  }
}

TEST(WatchWin32, ABatchFileReadsTheNamesAsTheManualSaysWithoutRunningThem) {
  ScopedTempDir tmp;
  fs::path store = tmp.path / "acme.json";
  WriteFile(store,
            Store({EntryOf(kCommandNames[0]), EntryOf(kCommandNames[1])}));
  // Standard input with for /f, then the variable with delayed expansion;
  // all it writes goes to calls.txt, so that a line in the log is a
  // command that ran.
  WriteFile(tmp.path / "hook.cmd",
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "for /f \"usebackq delims=\" %%n in (`more`) do "
            ">>calls.txt echo in:%%n\r\n"
            "setlocal EnableDelayedExpansion\r\n"
            ">>calls.txt echo env:!CERTLIFT_CHANGED!\r\n"
            ">>calls.txt echo done\r\n");
  Watcher watcher(tmp.path, {"-acme", store.string(), "-exec",
                             (tmp.path / "hook.cmd").string()});
  ASSERT_NE(watcher.process, nullptr) << GetLastError();
  fs::path calls = tmp.path / "calls.txt";
  ASSERT_TRUE(WaitFor([&] { return Contains(calls, "done"); }))
      << watcher.Log();
  for (const std::string& name : kCommandNames) {
    EXPECT_TRUE(Contains(calls, "in:" + name + ".crt\r\n")) << ReadBytes(calls);
    EXPECT_TRUE(Contains(calls, name + ".key")) << ReadBytes(calls);
  }
  EXPECT_FALSE(fs::exists(tmp.path / "PWNED1"));
  EXPECT_EQ(watcher.Log().find("exec: "), std::string::npos) << watcher.Log();
  EXPECT_EQ(watcher.Log().find("[ERRO]"), std::string::npos) << watcher.Log();
}

}  // namespace
}  // namespace certlift
