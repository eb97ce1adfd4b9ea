// A JSON writer for the store records, for checks that decode what it
// writes and compare.
#ifndef CERTLIFT_FUZZ_STORE_JSON_H_
#define CERTLIFT_FUZZ_STORE_JSON_H_

#include <string>
#include <string_view>

#include "store/acme.h"

namespace certlift {

/// How the writer spells what the decoder must read alike.
struct JsonStyle {
  bool upper_case_keys = false;    ///< "MYRESOLVER" in place of "myresolver"
  bool escape_everything = false;  ///< every character of keys and texts as \u
};

/// The store as JSON: every member of every record, in declaration order.
/// Two records are equal exactly when their texts in one style are.
std::string EncodeStore(const ACME& acme, JsonStyle style = {});

/// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at
/// most U+10FFFF).
bool IsUtf8(std::string_view text);

}  // namespace certlift

#endif  // CERTLIFT_FUZZ_STORE_JSON_H_
