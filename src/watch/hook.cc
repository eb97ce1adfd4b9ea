/*
 * Turns the names of changed files into what the hook program receives: argument lists, a
 * newline-separated list and environment variables. HookCommandLines first packs the names into
 * batches under the byte limit, then expands the command once per batch. The name list and the
 * environment both go through ListedName and so spell a name alike, whereas the command lines
 * carry names unescaped behind "./".
 */
#include "watch/hook.h"

#include "cli/escape.h"

namespace certlift {

namespace {

size_t ArgumentCost(const std::string& arg) {
  return arg.size() + 1 + sizeof(char*);
}

}  // namespace

std::vector<std::vector<std::string>> HookCommandLines(
    const std::vector<std::string>& command,
    const std::vector<std::string>& names, size_t limit) {
  size_t fixed = 0, slots = 0;
  for (const std::string& arg : command) {
    if (arg == "{}")
      ++slots;
    else
      fixed += ArgumentCost(arg);
  }
  if (slots == 0) return {command};
  // The names each line takes, in order.
  std::vector<std::vector<std::string>> batches(1);
  size_t used = fixed;
  for (const std::string& name : names) {
    std::string arg = "./" + name;
    // A name is repeated in each "{}", so it is charged once per slot: with two slots and 8-byte
    // pointers, "./a.crt" costs (7 + 1 + 8) * 2 = 32.
    size_t cost = ArgumentCost(arg) * slots;
    // An empty batch takes its first name whatever the cost; otherwise an oversized first name
    // would leave a line without names before it.
    if (!batches.back().empty() && used + cost > limit) {
      batches.emplace_back();
      used = fixed;
    }
    batches.back().push_back(std::move(arg));
    used += cost;
  }
  std::vector<std::vector<std::string>> lines;
  // Without names the single empty batch still gives one line, with its "{}" gone.
  for (const std::vector<std::string>& batch : batches) {
    std::vector<std::string>& line = lines.emplace_back();
    for (const std::string& arg : command) {
      if (arg == "{}")
        line.insert(line.end(), batch.begin(), batch.end());
      else
        line.push_back(arg);
    }
  }
  return lines;
}

std::string ListedName(const std::string& name) {
  std::string listed;
  size_t from = 0;
  // Backslashes are doubled here and only the stretches between them go to AppendEscaped, so the
  // backslashes it writes are not doubled again.
  for (size_t at; (at = name.find('\\', from)) != std::string::npos;
       from = at + 1) {
    AppendEscaped(std::string_view(name).substr(from, at - from), false,
                  &listed);
    listed += "\\\\";
  }
  AppendEscaped(std::string_view(name).substr(from), false, &listed);
  return listed;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += ListedName(name) + '\n';
  return list;
}

std::vector<std::pair<std::string, std::string>> HookEnvironment(
    const std::vector<std::string>& names, const std::string& output_dir) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::string list = NameList(names);
  // The limit is held against the escaped list, newlines included, not against the raw names.
  if (list.size() <= kChangedEnvLimit)
    vars.emplace_back("CERTLIFT_CHANGED", std::move(list));
  vars.emplace_back("CERTLIFT_CHANGED_COUNT", std::to_string(names.size()));
  vars.emplace_back("CERTLIFT_OUTPUT_DIR", output_dir);
  return vars;
}

}  // namespace certlift
