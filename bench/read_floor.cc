// read_floor: the program's read of a store against the least a read can
// cost, on the same file in the same run, so that a fault in how the
// program reads (say, a buffer the kernel copies into at a slow offset)
// shows as a ratio whatever the processor. Rounds alternate:
//   program  the store opened and read as a run's checking pass reads it
//            (OpenStoreFile, then ReadInTurn's pieces of 256 KiB)
//   floor    a plain loop of read() calls of 256 KiB into a page-aligned
//            buffer
//   offset   the same loop into a buffer 16 bytes past a page, where an
//            allocator's large block starts: what the fault costs here
// Prints the processor's model, the medians and the ratios to the floor.
//
//   read_floor STORE [ROUNDS]     default 21 rounds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/aligned_buffer.h"
#include "platform/store_file.h"
#include "processor_model.h"
#include "store/store_source.h"

namespace {

using certlift::AlignedBuffer;

/// As the run reads the store for its checking pass.
constexpr size_t kPieceSize = size_t{256} << 10;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

/// Reads `path` whole with read() into `buf`; returns the bytes read.
size_t PlainRead(const char* path, char* buf) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    exit(1);
  }
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, kPieceSize)) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

/// Reads `path` whole as a run's checking pass does; returns the bytes.
size_t ProgramRead(const char* path) {
  std::string err;
  std::unique_ptr<certlift::StoreFile> file =
      certlift::OpenStoreFile(path, &err);
  if (!file) {
    fprintf(stderr, "%s\n", err.c_str());
    exit(1);
  }
  certlift::ReadInTurn source(file.get(), kPieceSize);
  size_t total = 0;
  std::string_view piece;
  do {
    if (!source.Next(&piece, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      exit(1);
    }
    total += piece.size();
  } while (!piece.empty());
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: read_floor STORE [ROUNDS]\n");
    return 2;
  }
  const char* path = argv[1];
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 21;
  AlignedBuffer aligned(kPieceSize);
  AlignedBuffer shifted(kPieceSize + AlignedBuffer::kAlignment);
  char* at16 = shifted.data() + 16;
  std::vector<double> program, floor, offset;
  size_t bytes = PlainRead(path, aligned.data());  // warms the page cache
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    size_t a = ProgramRead(path);
    auto t1 = std::chrono::steady_clock::now();
    size_t b = PlainRead(path, aligned.data());
    auto t2 = std::chrono::steady_clock::now();
    size_t c = PlainRead(path, at16);
    auto t3 = std::chrono::steady_clock::now();
    if (a != bytes || b != bytes || c != bytes) {
      fprintf(stderr, "%s changed while it was read\n", path);
      return 1;
    }
    program.push_back(Seconds(t1 - t0));
    floor.push_back(Seconds(t2 - t1));
    offset.push_back(Seconds(t3 - t2));
  }
  const double f = Median(floor);
  printf("processor: %s\n", ProcessorModel().c_str());
  printf("store: %zu bytes, %d rounds, medians\n", bytes, rounds);
  printf("| read | time | ratio to the floor |\n|---|---|---|\n");
  printf("| floor: read() into a page-aligned buffer | %.1f ms | 1.00 |\n",
         f * 1e3);
  printf("| certlift's store read | %.1f ms | %.2f |\n", Median(program) * 1e3,
         Median(program) / f);
  printf("| read() into a buffer 16 bytes past a page | %.1f ms | %.2f |\n",
         Median(offset) * 1e3, Median(offset) / f);
  return 0;
}
