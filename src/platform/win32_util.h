// Text conversions and system texts that the Windows twins share.
#ifndef CERTLIFT_WIN32_UTIL_H_
#define CERTLIFT_WIN32_UTIL_H_

#include <string>
#include <string_view>

#include "platform/store_file.h"

namespace certlift {

/// `utf8` as UTF-16 for the wide-character API; a byte that begins no
/// valid UTF-8 sequence becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);

/// `wide` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

/// The system's text for the error code `error` (a GetLastError value) in
/// UTF-8, without the line break and full stop that end it.
std::string SystemErrorText(unsigned long error);

/// The identity of the open file `file` (a HANDLE), or an unknown one.
FileIdentity IdentityOf(void* file);

/// Whether a console shows colour escape sequences: its mode can be read
/// and the system is Windows 10 or later, build 10586 or later.
bool ConsoleShowsColour(bool mode_readable, unsigned long major_version,
                        unsigned long build);

}  // namespace certlift

#endif  // CERTLIFT_WIN32_UTIL_H_
