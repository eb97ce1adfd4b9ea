// A whole store decoded in memory into records: what the tests, the fuzz
// targets and the benchmarks compare the checking pass and the entry
// readers against. The program itself never holds a whole store.
#ifndef CERTLIFT_STORE_DECODE_H_
#define CERTLIFT_STORE_DECODE_H_

#include <deque>
#include <string>
#include <string_view>

#include "store/acme.h"

namespace certlift {

/// Decodes the store's JSON `content` into the empty record `acme`. Texts
/// view either `content` or `arena`, whose few large blocks hold the texts
/// whose escapes or invalid UTF-8 had to be rewritten; both must outlive
/// the record. On failure returns false and sets `err`; `acme` must then
/// not be used.
bool DecodeStore(std::string_view content, ACME* acme,
                 std::deque<std::string>* arena, std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_STORE_DECODE_H_
