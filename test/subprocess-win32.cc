/*
 * Runs a program to its end and returns its exit code with what it wrote. Windows takes one
 * command line instead of an argument array, so each argument is widened and quoted onto a single
 * string first. The child writes to two files beside its directory, which are read and removed
 * once it has ended and the handles are closed.
 */
#include <windows.h>

#include "subprocess.h"
#include "test_support.h"

namespace {

std::wstring Wide(const std::string& utf8) {
  // The char8_t string makes the path decode the bytes as UTF-8, not in the active code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()))
      .wstring();
}

/// Appends `arg` quoted so that the child's command-line parser gives it
/// back unchanged: backslashes are doubled only where a quote follows.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!line->empty()) *line += L' ';
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three: two give back the backslash, the third escapes
    // the quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  // The closing quote follows, so an argument ending in one backslash gets two here; otherwise
  // that quote would be read as escaped.
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

HANDLE OpenInheritable(const std::filesystem::path& path, DWORD access,
                       DWORD disposition) {
  // TRUE makes the handle inheritable, which the child needs to use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::filesystem::path& dir) {
  // Output goes to files beside the directory, not into it, so that the
  // directory holds only what the program itself wrote.
  std::filesystem::path out_path = dir.wstring() + L".stdout";
  std::filesystem::path err_path = dir.wstring() + L".stderr";
  std::wstring line;
  AppendQuoted(Wide(program), &line);
  for (const std::string& a : args) AppendQuoted(Wide(a), &line);

  ProcessResult result;
  HANDLE in = OpenInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = OpenInheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = OpenInheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  bool opened = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                err != INVALID_HANDLE_VALUE;
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (opened && CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, dir.c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code))
      result.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else if (opened && GetLastError() == ERROR_FILE_NOT_FOUND) {
    result.status = 127;  // as a shell reports a program it cannot find
  }
  // These handles do not share delete access, so the files could not be removed while they are
  // open.
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  result.out = certlift::ReadBytes(out_path);
  result.err = certlift::ReadBytes(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}
