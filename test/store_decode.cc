// A whole store is decoded in two steps: the checking pass applies every
// rule and finds the failure to report, then the typed readers fill the
// records from the bytes it accepted.

#include "store_decode.h"

#include "store/entry_reader.h"
#include "store/store_check.h"

namespace certlift {

bool DecodeStore(std::string_view content, ACME* acme,
                 std::deque<std::string>* arena, std::string* err) {
  StoreIndex index;
  if (CheckStorePieces({content}, CheckOptions(), &index, err) !=
      CheckResult::Valid)
    return false;
  if (!ReadStore(content, acme, arena)) {
    *err = "the store could not be read back after it was checked";
    return false;
  }
  return true;
}

}  // namespace certlift
