// generate_store: writes a generated store to a file and prints what it
// holds ("entries N picked P largest_entry B renewed R entry_bytes E") on
// stdout.
//   generate_store [OPTIONS] POOL_DIR OUT_FILE [ENTRIES [START_VALUE
//                  [BROKEN_ONE_IN]]]
// BROKEN_ONE_IN: one base64 text in this many is broken into lines (0:
// none, 1: all); 4 unless given. Options, for unusual stores:
//   --fill=VALUE       the entry list holds ENTRIES copies of the JSON
//                      VALUE (such as null or {}) and nothing else
//   --gap=N            N spaces between two entries
//   --many-sans=N      the first entry has N alternative names
//   --nest-level=L     the middle entry holds an unknown member nested
//                      down to level L of the store
//   --picked-one-in=N  one main name in N is marked for -domain (default
//                      100, 0: none)
//   --renewed-one-in=N one entry in N has another certificate and key than
//                      without this option, and the rest of the store is
//                      the same (0: none, the default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store_generator.h"

namespace {

/// The text after `name` and "=" when `arg` is that option, else null.
const char* OptionValue(const char* arg, const char* name) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return nullptr;
  return arg + n + 1;
}

}  // namespace

int main(int argc, char** argv) {
  certlift::StoreShape shape;
  std::string fill;
  bool filler = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    const char* v;
    if ((v = OptionValue(argv[i], "--fill")) != nullptr) {
      fill = v;
      filler = true;
    } else if ((v = OptionValue(argv[i], "--gap")) != nullptr) {
      shape.gap = std::strtoull(v, nullptr, 10);
    } else if ((v = OptionValue(argv[i], "--many-sans")) != nullptr) {
      shape.many_sans = std::strtoull(v, nullptr, 10);
    } else if ((v = OptionValue(argv[i], "--nest-level")) != nullptr) {
      shape.nest_level = std::atoi(v);
    } else if ((v = OptionValue(argv[i], "--picked-one-in")) != nullptr) {
      shape.picked_one_in = std::strtoul(v, nullptr, 10);
    } else if ((v = OptionValue(argv[i], "--renewed-one-in")) != nullptr) {
      shape.renewed_one_in = std::strtoul(v, nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2 || args.size() > 5 ||
      (shape.nest_level != 0 && shape.nest_level < 5)) {
    std::fprintf(stderr,
                 "usage: %s [--fill=VALUE] [--gap=N] [--many-sans=N] "
                 "[--nest-level=L]\n"
                 "       [--picked-one-in=N] [--renewed-one-in=N]\n"
                 "       POOL_DIR OUT_FILE [ENTRIES [START_VALUE "
                 "[BROKEN_ONE_IN]]]\n",
                 argv[0]);
    return 2;
  }
  if (args.size() > 2) shape.entries = std::strtoull(args[2], nullptr, 10);
  if (args.size() > 3) shape.start = std::strtoull(args[3], nullptr, 10);
  if (args.size() > 4) shape.broken_one_in = std::strtoul(args[4], nullptr, 10);
  std::string store;
  std::string err;
  certlift::StoreFacts facts;
  if (filler) {
    certlift::GenerateFillerStore(fill, shape.entries, &store, &facts);
  } else if (!certlift::GenerateStore(args[0], shape, &store, &err, &facts)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out.write(store.data(), static_cast<std::streamsize>(store.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", args[1]);
    return 1;
  }
  std::printf(
      "entries %zu picked %zu largest_entry %zu renewed %zu "
      "entry_bytes %zu\n",
      facts.entries, facts.picked, facts.largest_entry, facts.renewed,
      facts.entry_bytes);
  return 0;
}
