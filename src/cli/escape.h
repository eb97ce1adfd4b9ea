// Backslash escapes for control characters, shared by the usage text and
// the log.
#ifndef CERTLIFT_ESCAPE_H_
#define CERTLIFT_ESCAPE_H_

#include <string>
#include <string_view>

namespace certlift {

/// Appends `text` to `out` with each control character (C0, DEL, and
/// U+0080 to U+009F) written as an escape: its letter where it has one
/// (\n, \t, ...), else \xHH, or \u00HH for the second block. A byte from
/// 0x80 to 0x9f that is not part of a well-formed UTF-8 sequence is written
/// as \xHH too. With `quotes`, double quotes and backslashes get a
/// backslash too. Every other byte, other non-ASCII text and the other
/// bytes of invalid UTF-8 included, is copied as it is.
void AppendEscaped(std::string_view text, bool quotes, std::string* out);

}  // namespace certlift

#endif  // CERTLIFT_ESCAPE_H_
