#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <functional>

#include "platform/platform.h"
#include "platform/win32_util.h"

namespace certlift {

namespace {

/// Major version and build number of the running system, read from ntdll:
/// GetVersionEx reports an older system to programs without a manifest.
void SystemVersion(unsigned long* major, unsigned long* build) {
  *major = 0;
  *build = 0;
  using GetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  auto get_version = reinterpret_cast<GetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) return;
  *major = info.dwMajorVersion;
  *build = info.dwBuildNumber;
}

/// Writes `text` to the standard handle `which`: as UTF-16 to a console,
/// which would show UTF-8 bytes in its own code page, and byte for byte
/// to a file or pipe.
void WriteToStdHandle(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide = WideFromUtf8(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // Small pieces, for consoles that refuse large ones; a surrogate
      // pair is never split.
      size_t piece = std::min<size_t>(rest.size(), 8192);
      if (piece < rest.size() && IS_HIGH_SURROGATE(rest[piece - 1])) --piece;
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(piece),
                         &written, nullptr) ||
          written == 0)
        return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), piece, &written, nullptr) ||
        written == 0)
      return;
    text.remove_prefix(written);
  }
}

/// Whether `c` is an ASCII letter that equals the upper-case `upper`.
bool SameLetter(char c, char upper) {
  return c == upper || c == upper - 'A' + 'a';
}

bool SameWord(std::string_view text, const char* upper) {
  std::string_view word(upper);
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (!SameLetter(text[i], word[i])) return false;
  return true;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which loses every
  // letter outside it; the wide command line keeps them all.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

bool SetUpConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  bool readable = out != nullptr && out != INVALID_HANDLE_VALUE &&
                  GetConsoleMode(out, &mode);
  unsigned long major = 0, build = 0;
  SystemVersion(&major, &build);
  if (readable && major >= 10)
    SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT |
                            ENABLE_WRAP_AT_EOL_OUTPUT |
                            ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return ConsoleShowsColour(readable, major, build);
}

// Windows writes a dump of a crashed process only where its administrator
// set Windows Error Reporting to keep them (LocalDumps), a choice made for
// the whole machine that a program should not undo; SIGQUIT has no
// counterpart here.
void ForbidCoreDumps() {}

void WriteToStdout(std::string_view text) {
  WriteToStdHandle(STD_OUTPUT_HANDLE, text);
}

void WriteToStderr(std::string_view text) {
  WriteToStdHandle(STD_ERROR_HANDLE, text);
}

std::string LocalTimeStamp() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u", now.wYear,
                        now.wMonth, now.wDay, now.wHour, now.wMinute);
  return std::string(buf, static_cast<size_t>(n));
}

bool IsDeviceName(std::string_view name) {
  // Windows looks at the part before the first dot, spaces at its end
  // dropped, whatever extension follows.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (SameWord(base, device)) return true;
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!SameWord(stem, "COM") && !SameWord(stem, "LPT")) return false;
  std::string_view number = base.substr(3);
  // Digits, and the superscripts one, two and three in UTF-8.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

size_t FileNameHash(std::string_view name) {
  // The file system compares names by their upper-case UTF-16 form.
  std::wstring upper = WideFromUtf8(name);
  int size = static_cast<int>(upper.size());
  if (size > 0) {
    std::wstring mapped(upper.size(), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, upper.data(),
                      size, mapped.data(), size, nullptr, nullptr, 0) == size)
      upper = std::move(mapped);
    else
      CharUpperBuffW(upper.data(), static_cast<DWORD>(size));
  }
  return std::hash<std::wstring_view>()(upper);
}

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  int cores = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++cores;
  return cores < 1 ? 1 : cores;
}

}  // namespace certlift
