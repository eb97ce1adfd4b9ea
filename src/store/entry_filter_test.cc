#include "store/entry_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/store_check.h"

namespace certlift {
namespace {

/// A store of one entry named by `main` and `sans`, each written as JSON
/// (a quoted string, a list or null).
std::string StoreOf(const std::string& main, const std::string& sans) {
  return R"({"myresolver":{"Certificates":[{"domain":{"main":)" + main +
         R"(,"sans":)" + sans + "}}]}}";
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The checking pass feeds the filter the names as it reads them; what it
// selects, and what MatchAltDomain says of the alternative names alone.
TEST(EntryFilterTest, SelectsByTheMainNameOrAnyAlternativeName) {
  struct Case {
    std::string_view main;
    std::vector<std::string_view> sans;
    const char* filter;
    bool alternative;  // MatchAltDomain on its own
    bool selected;
  } cases[] = {
      {"", {}, "example", false, false},
      {"a.example.org", {}, "example", false, true},
      {"example", {}, "example", false, true},
      {"x.org", {"a.example.org"}, "example", true, true},
      {"x.org", {"x.net", "y.example"}, "example", true, true},
      {"x.org", {"x.net", "y.net"}, "example", false, false},
      {"EXAMPLE.org", {"EXAMPLE.org"}, "example", false, false},
      {"exampl", {"exampl", "e"}, "example", false, false},
      {"caf\xC3\xA9.org", {}, "\xC3\xA9", false, true},
      {"a.org", {"b.org"}, ".", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.main) + " / " + c.filter);
    EXPECT_EQ(c.alternative, MatchAltDomain(c.sans, c.filter));

    std::string sans = "[";
    for (std::string_view san : c.sans)
      sans += (sans.size() > 1 ? "," : "") + Quoted(san);
    std::string store = StoreOf(Quoted(c.main), sans + "]");
    CheckOptions options;
    options.index = true;
    options.filter = c.filter;
    StoreIndex index;
    std::string err;
    ASSERT_EQ(CheckResult::Valid,
              CheckStorePieces({store}, options, &index, &err))
        << err;
    EXPECT_EQ(c.selected ? 1u : 0u, index.selected);
    EXPECT_EQ(index.selected, index.blocks.size());
  }
}

// A name given again replaces the one before; null drops it.
TEST(EntryFilterTest, TheLastNameGivenDecides) {
  struct Case {
    std::string domain;
    bool selected;
  } cases[] = {
      {R"({"main":"hit.org","main":"miss.org"})", false},
      {R"({"main":"miss.org","main":"hit.org"})", true},
      {R"({"main":"hit.org","main":null})", false},
      {R"({"sans":["hit.org"],"sans":["miss.org"]})", false},
      {R"({"sans":["hit.org"],"sans":null})", false},
      {R"({"sans":["miss.org"],"sans":["x","hit.org"]})", true},
      {R"({"main":"hit.org","sans":["miss.org"]})", true},
  };
  for (const Case& c : cases) {
    std::string store =
        R"({"myresolver":{"Certificates":[{"domain":)" + c.domain + "}]}}";
    CheckOptions options;
    options.index = true;
    options.filter = "hit";
    StoreIndex index;
    std::string err;
    ASSERT_EQ(CheckResult::Valid,
              CheckStorePieces({store}, options, &index, &err))
        << err;
    EXPECT_EQ(c.selected ? 1u : 0u, index.selected) << c.domain;
  }
}

}  // namespace
}  // namespace certlift
