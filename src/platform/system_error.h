// The system's own words for its errors, in one place for every unit.
#ifndef CERTLIFT_PLATFORM_SYSTEM_ERROR_H_
#define CERTLIFT_PLATFORM_SYSTEM_ERROR_H_

#include <string>
#include <string_view>

namespace certlift {

/// The text of the system error `code` (errno, or GetLastError's value on
/// Windows), without a full stop.
std::string SystemReason(long code);

/// "OP NAME: reason" for the system error `code`, as every failure of a
/// system call on a named file is told.
std::string SystemFailure(std::string_view op, std::string_view name,
                          long code);

}  // namespace certlift

#endif  // CERTLIFT_PLATFORM_SYSTEM_ERROR_H_
