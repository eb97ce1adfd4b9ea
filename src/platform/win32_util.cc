/*
 * Converts text between UTF-8 and UTF-16, words Windows errors, and tells console colour support
 * and file identity. SystemErrorText passes its message through Utf8FromWide, so callers get UTF-8
 * from it too.
 */
#include "platform/win32_util.h"

#include <windows.h>

namespace certlift {

std::wstring WideFromUtf8(std::string_view utf8) {
  // The conversion call fails on a length of zero, so empty text returns early.
  if (utf8.empty()) return {};
  int size = static_cast<int>(utf8.size());
  // Without a buffer the call only counts UTF-16 units; the second call fills a string of that
  // size.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr,
                      nullptr);
  return utf8;
}

std::string SystemErrorText(unsigned long error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "error " + std::to_string(error);
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ' || text.back() == L'.'))
    text.remove_suffix(1);
  std::string utf8 = Utf8FromWide(text);
  // `text` points into this buffer, so it is freed only after the conversion.
  LocalFree(buffer);
  return utf8;
}

bool ConsoleShowsColour(bool mode_readable, unsigned long major_version,
                        unsigned long build) {
  return mode_readable && major_version >= 10 && build >= 10586;
}

FileIdentity IdentityOf(void* file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  // The high half is widened before the shift, which 32 bits could not hold: high 1 and low 2 give
  // 0x100000002.
  return {info.dwVolumeSerialNumber,
          uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

}  // namespace certlift
