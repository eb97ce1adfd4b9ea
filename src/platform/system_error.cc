/*
 * Joins operation, name and SystemReason's text: "open" and "a.pem" give "open a.pem: reason".
 */
#include "platform/system_error.h"

namespace certlift {

std::string SystemFailure(std::string_view op, std::string_view name,
                          long code) {
  std::string text(op);
  text += ' ';
  text += name;
  text += ": ";
  text += SystemReason(code);
  return text;
}

}  // namespace certlift
