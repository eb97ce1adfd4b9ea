// Which entries a filtered run exports: those whose main name contains the
// filter text, or for whose alternative names MatchAltDomain holds.
#ifndef CERTLIFT_ENTRY_FILTER_H_
#define CERTLIFT_ENTRY_FILTER_H_

#include <span>
#include <string_view>

namespace certlift {

/// True when `filter` occurs byte for byte inside one of `sans`, tried in
/// order up to the first that holds it; false for an empty list.
bool MatchAltDomain(std::span<const std::string_view> sans,
                    std::string_view filter);

/// The filter's verdict on one entry, worked out from its names as they are
/// read, in any order; a name given again replaces the one before (the last
/// occurrence of a member wins).
struct EntryMatch {
  explicit EntryMatch(std::string_view filter) : filter(filter) {}

  /// Whether the entry is selected by the names fed so far.
  bool Selected() const { return main || alternative; }
  /// The entry's main name is `name`.
  void Main(std::string_view name) {
    main = name.find(filter) != std::string_view::npos;
  }
  /// The list of alternative names starts afresh (also: it is null).
  void ClearAlternatives() { alternative = false; }
  /// The next alternative name of the list; once one holds the filter, the
  /// rest are not looked at.
  void Alternative(std::string_view name) {
    if (!alternative) alternative = MatchAltDomain({&name, 1}, filter);
  }
  /// A new entry starts, or its names were dropped.
  void Clear() { main = alternative = false; }

  std::string_view filter;
  bool main = false;
  bool alternative = false;
};

}  // namespace certlift

#endif  // CERTLIFT_ENTRY_FILTER_H_
