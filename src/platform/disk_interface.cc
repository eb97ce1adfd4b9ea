/*
 * Folds a file's write and close results into one verdict, leaving `err` untouched on success.
 */
#include "platform/disk_interface.h"

#include "platform/system_error.h"

namespace certlift {

bool FileOutcome(const std::string& name, long write_error, long close_error,
                 std::string* err) {
  // Must come before the nonzero test, which would pass kShortWrite (-1) to SystemFailure as an
  // error code.
  if (write_error == kShortWrite) {
    *err = "short write";
    return false;
  }
  if (write_error != 0) {
    *err = SystemFailure("write", name, write_error);
    return false;
  }
  if (close_error != 0) {
    *err = SystemFailure("close", name, close_error);
    return false;
  }
  return true;
}

}  // namespace certlift
