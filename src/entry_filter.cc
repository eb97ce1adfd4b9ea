/*
 * Runs an entry's names through an EntryMatch, which gathers the verdict.
 */
#include "entry_filter.h"

namespace certlift {

// An empty `filter` matches every name, yet an empty `sans` still gives false.
bool MatchAltDomain(const std::vector<Text>& sans, std::string_view filter) {
  EntryMatch match(filter);
  for (Text san : sans) match.Alternative(san);
  return match.alternative;
}

bool Selects(const Domain& domain, std::string_view filter) {
  EntryMatch match(filter);
  match.Main(domain.Main);
  for (Text san : domain.Sans) match.Alternative(san);
  return match.Selected();
}

}  // namespace certlift
