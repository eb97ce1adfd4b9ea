// generate_store: writes a generated store to a file.
//   generate_store POOL_DIR OUT_FILE [ENTRIES [START_VALUE [BROKEN_ONE_IN]]]
// BROKEN_ONE_IN: one base64 text in this many is broken into lines (0:
// none); 4 unless given.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store_generator.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr,
                 "usage: %s POOL_DIR OUT_FILE [ENTRIES [START_VALUE "
                 "[BROKEN_ONE_IN]]]\n",
                 argv[0]);
    return 2;
  }
  certlift::StoreShape shape;
  if (argc > 3) shape.entries = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) shape.start = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) shape.broken_one_in = std::strtoul(argv[5], nullptr, 10);
  std::string store;
  std::string err;
  if (!certlift::GenerateStore(argv[1], shape, &store, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(store.data(), static_cast<std::streamsize>(store.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
