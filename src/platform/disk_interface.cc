#include "platform/disk_interface.h"

namespace certlift {

bool FileOutcome(const std::string& name, long write_error, long close_error,
                 std::string* err) {
  if (write_error == kShortWrite) {
    *err = "short write";
    return false;
  }
  if (write_error != 0) {
    *err = "write " + name + ": " + SystemReason(write_error);
    return false;
  }
  if (close_error != 0) {
    *err = "close " + name + ": " + SystemReason(close_error);
    return false;
  }
  return true;
}

}  // namespace certlift
