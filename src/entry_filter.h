// Which entries a filtered run exports: those whose main name contains the
// filter text, or one of whose alternative names does.
#ifndef CERTLIFT_ENTRY_FILTER_H_
#define CERTLIFT_ENTRY_FILTER_H_

#include <string_view>
#include <vector>

#include "acme.h"

namespace certlift {

/// The filter's verdict on one entry, worked out from its names as they are
/// read, in any order; a name given again replaces the one before (the last
/// occurrence of a member wins).
struct EntryMatch {
  explicit EntryMatch(std::string_view filter) : filter(filter) {}

  /// Whether the entry is selected by the names fed so far.
  bool Selected() const { return main || alternative; }
  /// The entry's main name is `name`.
  void Main(std::string_view name) { main = Holds(name); }
  /// The list of alternative names starts afresh (also: it is null).
  void ClearAlternatives() { alternative = false; }
  /// One more alternative name of the list.
  void Alternative(std::string_view name) {
    alternative = alternative || Holds(name);
  }
  /// A new entry starts, or its names were dropped.
  void Clear() { main = alternative = false; }

  std::string_view filter;
  bool main = false;
  bool alternative = false;

 private:
  bool Holds(std::string_view name) const {
    return name.find(filter) != std::string_view::npos;
  }
};

/// True when `filter` occurs byte for byte inside one of `sans`.
bool MatchAltDomain(const std::vector<Text>& sans, std::string_view filter);

/// Whether a run filtered by `filter` exports the entry named by `domain`.
bool Selects(const Domain& domain, std::string_view filter);

}  // namespace certlift

#endif  // CERTLIFT_ENTRY_FILTER_H_
