/*
 * Searches names for a case-sensitive substring; an empty filter matches any list that has names.
 */
#include "store/entry_filter.h"

namespace certlift {

bool MatchAltDomain(std::span<const std::string_view> sans,
                    std::string_view filter) {
  for (std::string_view san : sans)
    if (san.find(filter) != std::string_view::npos) return true;
  return false;
}

}  // namespace certlift
