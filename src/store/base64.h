// Standard base64 (A-Z a-z 0-9 + /, "=" padding) decoding.
#ifndef CERTLIFT_BASE64_H_
#define CERTLIFT_BASE64_H_

#include <string>
#include <string_view>

#include "platform/cpu_features.h"

namespace certlift {

/// Decodes `in` into `out` (replacing its content; its capacity is reused).
/// CR and LF are skipped wherever they stand. On failure returns false and
/// sets `err` to "illegal base64 data at input byte N"; `out` is then
/// unspecified.
bool Base64Decode(std::string_view in, std::string* out, std::string* err);

/// The instruction set whose kernel Base64Decode runs now: plain or SSSE3,
/// the widest of those UsableInstructionSet allows.
InstructionSet Base64DecodeKernel();

}  // namespace certlift

#endif  // CERTLIFT_BASE64_H_
