/*
 * Words errno values through the standard library's generic error category.
 */
#include <system_error>

#include "platform/system_error.h"

namespace certlift {

std::string SystemReason(long code) {
  return std::generic_category().message(static_cast<int>(code));
}

}  // namespace certlift
