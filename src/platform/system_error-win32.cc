/*
 * Hands GetLastError values to SystemErrorText, which asks Windows for the text.
 */
#include "platform/system_error.h"
#include "platform/win32_util.h"

namespace certlift {

std::string SystemReason(long code) {
  return SystemErrorText(static_cast<unsigned long>(code));
}

}  // namespace certlift
