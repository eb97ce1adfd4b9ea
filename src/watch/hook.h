// What the program of -exec is given: its command lines, with the changed
// files' names where the operator wrote "{}", and its environment.
#ifndef CERTLIFT_HOOK_H_
#define CERTLIFT_HOOK_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace certlift {

/// The largest name list put into CERTLIFT_CHANGED; a longer one is left
/// out (CERTLIFT_CHANGED_COUNT and standard input still carry it).
constexpr size_t kChangedEnvLimit = size_t{64} << 10;

/// The command lines that run `command` for `names`: `command` as given
/// when no argument is exactly "{}"; else each "{}" replaced by the names,
/// each as "./NAME", so that none reads as an option. When the arguments
/// would pass `limit` bytes (each counted with its terminating NUL and a
/// pointer), the names are spread over as many lines as needed, in order;
/// a name too long for any line goes alone.
std::vector<std::vector<std::string>> HookCommandLines(
    const std::vector<std::string>& command,
    const std::vector<std::string>& names, size_t limit);

/// `name` as a line of the name lists: as it is, unless it holds a
/// backslash or a control character; then each backslash doubled and each
/// control character written as the log writes it (\n, \t, \xHH,
/// \u00HH; see AppendEscaped), so that a name is always one line and no
/// two names read alike.
std::string ListedName(const std::string& name);

/// The names as ListedName gives them, each followed by a newline: as many
/// lines as names.
std::string NameList(const std::vector<std::string>& names);

/// The variables that the program gets from HookEnvironment alone, never
/// from this process's own environment.
inline constexpr const char* kHookVariables[] = {
    "CERTLIFT_CHANGED", "CERTLIFT_CHANGED_COUNT", "CERTLIFT_OUTPUT_DIR"};

/// The variables set for the program: CERTLIFT_CHANGED (the name list,
/// when it is at most kChangedEnvLimit bytes), CERTLIFT_CHANGED_COUNT and
/// CERTLIFT_OUTPUT_DIR. One of kHookVariables left out is unset for the
/// program.
std::vector<std::pair<std::string, std::string>> HookEnvironment(
    const std::vector<std::string>& names, const std::string& output_dir);

}  // namespace certlift

#endif  // CERTLIFT_HOOK_H_
