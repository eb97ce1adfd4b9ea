// The program runs in a job object, so that ending it ends what it
// started; a thread of its own reads its output, since the loop waits on
// handles, not on pipes.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/escape.h"
#include "platform/interrupt.h"
#include "platform/win32_util.h"
#include "watch/child_program.h"
#include "watch/hook.h"

namespace certlift {

/// What the reading thread hands the loop.
struct ProgramOutput {
  std::mutex mutex;
  std::condition_variable ended;
  std::string data;
  bool closed = false;
};

namespace {

/// How long the last of a program's output is waited for.
constexpr auto kLastOutputWait = std::chrono::seconds(2);

/// The longest value a variable may have.
constexpr size_t kLongestVariable = 32767;

/// `arg` quoted as the C runtime's parser reads it back as one argument:
/// backslashes are literal unless they precede a quote, where they double.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

/// `program` in lower case without what the system drops from the end of a
/// file's name: dots and spaces, and the name of its data stream
/// ("::$DATA", ":$DATA").
std::string BareName(std::string program) {
  for (char& c : program) c = static_cast<char>(std::tolower(c));
  for (bool again = true; again;) {
    again = false;
    for (std::string_view stream : {"::$data", ":$data"}) {
      if (program.ends_with(stream)) {
        program.resize(program.size() - stream.size());
        again = true;
      }
    }
    while (!program.empty() &&
           (program.back() == '.' || program.back() == ' ')) {
      program.pop_back();
      again = true;
    }
  }
  return program;
}

/// Whether CreateProcessW runs `program` through cmd.exe: its name ends
/// in .bat or .cmd, whatever the case, once BareName took off what the
/// system drops.
bool IsBatchFile(const std::string& program) {
  std::string bare = BareName(program);
  return bare.ends_with(".bat") || bare.ends_with(".cmd");
}

/// The file that CreateProcessW runs for `program`, by its full long name
/// with links resolved; "" when none is found.
std::string ProgramFile(const std::string& program) {
  std::wstring name = WideFromUtf8(program);
  std::vector<wchar_t> found(MAX_PATH + 1);
  DWORD n =
      SearchPathW(nullptr, name.c_str(), L".exe",
                  static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n >= found.size()) {
    found.resize(n + 1);
    n = SearchPathW(nullptr, name.c_str(), L".exe",
                    static_cast<DWORD>(found.size()), found.data(), nullptr);
  }
  if (n == 0 || n >= found.size()) return "";
  HANDLE file = CreateFileW(
      found.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Utf8FromWide(found.data());
  std::vector<wchar_t> final_name(32768);
  DWORD got = GetFinalPathNameByHandleW(
      file, final_name.data(), static_cast<DWORD>(final_name.size()), 0);
  CloseHandle(file);
  if (got == 0 || got >= final_name.size()) return Utf8FromWide(found.data());
  return Utf8FromWide(final_name.data());
}

/// The file's identity (volume and index), or {0, 0}.
std::pair<uint64_t, uint64_t> IdentityOf(const std::wstring& path) {
  HANDLE file = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {0, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return {0, 0};
  return {info.dwVolumeSerialNumber,
          (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

/// Whether the files `a` and `b` hold the same bytes (a copy of a program).
bool SameContent(const std::wstring& a, const std::wstring& b) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(a, ec);
  if (ec || size != std::filesystem::file_size(b, ec) || ec) return false;
  std::ifstream one(std::filesystem::path(a), std::ios::binary);
  std::ifstream two(std::filesystem::path(b), std::ios::binary);
  std::vector<char> x(1 << 16), y(1 << 16);
  while (one && two) {
    one.read(x.data(), static_cast<std::streamsize>(x.size()));
    two.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (one.gcount() != two.gcount() ||
        !std::equal(x.begin(), x.begin() + one.gcount(), y.begin()))
      return false;
  }
  return one.eof() && two.eof();
}

/// The name a program file was built as, from its version resource
/// ("Cmd.Exe", "PowerShell.EXE"), in lower case; "" when it has none.
std::string OriginalName(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return "";
  struct Translation {
    WORD language;
    WORD code_page;
  }* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translations), &length))
    return "";
  for (UINT i = 0; i < length / sizeof(Translation); ++i) {
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\OriginalFilename",
             translations[i].language, translations[i].code_page);
    wchar_t* value = nullptr;
    UINT chars = 0;
    if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value),
                       &chars) &&
        chars > 0)
      return BareName(Utf8FromWide(value));
  }
  return "";
}

/// The command interpreter that `file` is, by its name, by being the
/// system's own under another name (a link) or a copy of it, or by the
/// name it was built as; "" for any other program.
std::string InterpreterOf(const std::string& file) {
  static constexpr const char* kInterpreters[] = {
      "cmd.exe", "powershell.exe", "pwsh.exe", "powershell_ise.exe",
      "pwsh.dll"};
  auto named = [](const std::string& name) -> std::string {
    size_t slash = name.find_last_of("\\/");
    std::string base =
        BareName(slash == std::string::npos ? name : name.substr(slash + 1));
    for (const char* interpreter : kInterpreters)
      if (base == interpreter) return interpreter;
    return "";
  };
  if (std::string by_name = named(file); !by_name.empty()) return by_name;
  const std::wstring wfile = WideFromUtf8(file);
  const auto identity = IdentityOf(wfile);
  if (identity.first != 0 || identity.second != 0) {
    wchar_t system[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    std::wstring dir =
        n > 0 && n <= MAX_PATH ? system : L"C:\\Windows\\System32";
    std::vector<std::wstring> known = {
        dir + L"\\cmd.exe", dir + L"\\WindowsPowerShell\\v1.0\\powershell.exe",
        dir + L"\\WindowsPowerShell\\v1.0\\powershell_ise.exe"};
    if (const wchar_t* comspec = _wgetenv(L"ComSpec")) known.push_back(comspec);
    // The same file under another name (a link), or a copy of it.
    for (const std::wstring& path : known)
      if (IdentityOf(path) == identity || SameContent(wfile, path))
        return named(Utf8FromWide(path));
  }
  return named(OriginalName(wfile));
}

/// `text` with its control characters escaped, as option errors write it.
std::string Shown(const std::string& text) {
  std::string shown;
  AppendEscaped(text, false, &shown);
  return shown;
}

/// `arg` as a batch file's command line takes it: in double quotes when it
/// holds a character cmd.exe would read (ProgramRefusal has refused "%",
/// the double quote and line breaks, which quotes do not protect).
std::wstring QuoteBatchArgument(const std::wstring& arg) {
  if (!arg.empty() &&
      arg.find_first_of(L" \t&|<>^(),;=!") == std::wstring::npos)
    return arg;
  return L"\"" + arg + L"\"";
}

/// This process's environment with `vars` set (each replacing a variable of
/// the same name, whatever its case) and the hook's own variables that
/// `vars` leaves out unset, as CreateProcessW takes it.
std::wstring Environment(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::wstring block;
  std::vector<std::string> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  names.insert(names.end(), std::begin(kHookVariables),
               std::end(kHookVariables));
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != 0; e += wcslen(e) + 1) {
    std::wstring entry(e);
    bool replaced = false;
    for (const std::string& name : names) {
      std::wstring wname = WideFromUtf8(name) + L"=";
      if (entry.size() < wname.size()) continue;
      bool same = true;
      for (size_t i = 0; i < wname.size() && same; ++i)
        same = std::towupper(entry[i]) == std::towupper(wname[i]);
      replaced = replaced || same;
    }
    if (!replaced) block += entry + L'\0';
  }
  if (env != nullptr) FreeEnvironmentStringsW(env);
  for (const auto& [name, value] : vars) {
    std::wstring wvalue = WideFromUtf8(value);
    // CERTLIFT_CHANGED_COUNT and standard input still carry a list too
    // long for a variable here.
    if (wvalue.size() < kLongestVariable)
      block += WideFromUtf8(name) + L"=" + wvalue + L'\0';
  }
  return block + L'\0';
}

/// A file that holds `input`, read from its start, that the system deletes
/// once the last handle to it is closed.
HANDLE InputFile(const std::string& input, std::string* err) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH ||
      GetTempFileNameW(folder, L"clw", 0, path) == 0) {
    *err = "temporary file: " + SystemErrorText(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(
      path, GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
      nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !WriteFile(file, input.data(), static_cast<DWORD>(input.size()), &written,
                 nullptr) ||
      written != input.size() ||
      SetFilePointer(file, 0, nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER) {
    *err = "temporary file: " + SystemErrorText(GetLastError());
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(path);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

/// Reads the pipe until every writer is gone, then closes it.
void ReadPipe(HANDLE pipe, std::shared_ptr<ProgramOutput> out, HANDLE wake) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard<std::mutex> lock(out->mutex);
    out->data.append(buf, n);
    SetEvent(wake);
  }
  CloseHandle(pipe);
  std::lock_guard<std::mutex> lock(out->mutex);
  out->closed = true;
  out->ended.notify_all();
  SetEvent(wake);
}

}  // namespace

bool StartProgram(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& vars,
                  const std::string& input, ProgramRun* run, std::string* err) {
  const std::string fail = "run " + argv.front() + ": ";
  const bool batch = IsBatchFile(argv.front());
  std::wstring line;
  for (const std::string& arg : argv) {
    std::wstring warg = WideFromUtf8(arg);
    line += (line.empty() ? L"" : L" ") +
            (batch ? QuoteBatchArgument(warg) : QuoteArgument(warg));
  }
  std::wstring env = Environment(vars);
  HANDLE stdin_file = InputFile(input, err);
  if (stdin_file == INVALID_HANDLE_VALUE) {
    *err = fail + *err;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    *err = fail + "pipe: " + SystemErrorText(GetLastError());
    CloseHandle(stdin_file);
    return false;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = stdin_file;
  start.hStdOutput = write_end;
  start.hStdError = write_end;
  PROCESS_INFORMATION info{};
  // A process group of its own: a Ctrl-C typed in the console is the
  // watcher's to handle, as a terminal's is on Linux.
  BOOL started = CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
      env.data(), nullptr, &start, &info);
  DWORD error = GetLastError();
  CloseHandle(stdin_file);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    *err = fail + SystemErrorText(error);
    return false;
  }
  run->job = CreateJobObjectW(nullptr, nullptr);
  if (run->job != nullptr &&
      !AssignProcessToJobObject(run->job, info.hProcess)) {
    CloseHandle(run->job);
    run->job = nullptr;  // ended by TerminateProcess alone
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  run->process = info.hProcess;
  run->pid = static_cast<int>(info.dwProcessId);
  run->partial.clear();
  run->pipe = std::make_shared<ProgramOutput>();
  std::thread(ReadPipe, read_end, run->pipe, ServiceWakeEvent()).detach();
  return true;
}

void ReadProgramOutput(ProgramRun* run, bool last,
                       std::vector<std::string>* lines) {
  if (run->pipe == nullptr) return;
  std::string data;
  {
    std::unique_lock<std::mutex> lock(run->pipe->mutex);
    // The process may end before the thread has read what it wrote last:
    // a while is given for that, not for a program it left behind.
    if (last)
      run->pipe->ended.wait_for(lock, kLastOutputWait,
                                [&] { return run->pipe->closed; });
    data.swap(run->pipe->data);
    last = last || run->pipe->closed;
  }
  for (char c : data) {
    if (c != '\n') run->partial += c;
    if (c == '\n' || run->partial.size() == kMaxOutputLine) {
      // A line ends in CR LF here; the CR is not part of it.
      if (c == '\n' && !run->partial.empty() && run->partial.back() == '\r')
        run->partial.pop_back();
      lines->push_back(std::move(run->partial));
      run->partial.clear();
    }
  }
  if (!last) return;
  if (!run->partial.empty()) lines->push_back(std::move(run->partial));
  run->partial.clear();
  // What a program it left behind writes later is lost with the buffer.
  run->pipe.reset();
}

bool ProgramEnded(ProgramRun* run, std::string* how) {
  if (run->process == nullptr ||
      WaitForSingleObject(run->process, 0) != WAIT_OBJECT_0)
    return false;
  DWORD status = 0;
  how->clear();
  if (!GetExitCodeProcess(run->process, &status))
    *how = "could not be waited for: " + SystemErrorText(GetLastError());
  else if (status != 0)
    *how = "exited with status " + std::to_string(status);
  CloseHandle(run->process);
  if (run->job != nullptr) CloseHandle(run->job);
  run->process = run->job = nullptr;
  run->pid = -1;
  return true;
}

void SignalProgram(const ProgramRun& run, bool) {
  if (run.job != nullptr)
    TerminateJobObject(run.job, 1);
  else if (run.process != nullptr)
    TerminateProcess(run.process, 1);
}

std::string ProgramRefusal(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  bool braces = false;
  for (size_t i = 1; i < argv.size(); ++i) braces = braces || argv[i] == "{}";
  const std::string file = ProgramFile(argv.front());
  const bool batch = IsBatchFile(argv.front()) || IsBatchFile(file);
  if (braces && batch)
    return "-exec: " + Shown(argv.front()) +
           " is a batch file, which cmd.exe runs, reading its arguments "
           "as commands: it cannot take {}; it reads the names from its "
           "standard input (for /f), or from CERTLIFT_CHANGED with delayed "
           "expansion";
  if (braces) {
    std::string interpreter = InterpreterOf(file.empty() ? argv.front() : file);
    if (!interpreter.empty())
      return "-exec: " + Shown(argv.front()) + " is " + interpreter +
             ", which reads its command line as commands: it cannot take "
             "{}; the program it runs reads the names from its standard "
             "input or from CERTLIFT_CHANGED";
  }
  if (!batch) return "";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find_first_of("%\"\r\n") != std::string::npos)
      return "-exec: cmd.exe would change the argument '" + Shown(argv[i]) +
             "' of the batch file " + Shown(argv.front()) +
             " (it holds %, a double quote or a line break)";
  }
  return "";
}

size_t CommandLineLimit() {
  // A command line holds 32767 characters; each name's count (its bytes,
  // a NUL and a pointer) covers its quotes and space, and quoting at most
  // doubles a name, so half of it is always enough.
  return 16 << 10;
}

}  // namespace certlift
