/*
 * Builds a temporary name from an output name and a random number and takes it apart again; both
 * directions share the digit count and the length cap, so a format change must reach both.
 */
#include "platform/new_file_name.h"

namespace certlift {

namespace {

constexpr size_t kRandomDigits = 12;

}  // namespace

std::string_view NewFileLeaf(std::string_view leaf) {
  if (leaf.size() <= kNewFileLeafBytes) return leaf;
  // leaf[end] is the first byte dropped: after 199 letters and a two-byte character, `end` steps
  // from 200 to 199.
  size_t end = kNewFileLeafBytes;
  // Never cut a character in two: step back over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(leaf[end]) & 0xC0) == 0x80)
    --end;
  return leaf.substr(0, end);
}

std::string NewFileName(std::string_view leaf, uint64_t random) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = ".";
  name += NewFileLeaf(leaf);
  name += '.';
  // Lowest digit first: a number ending in hex 3210 gives 0123.
  for (size_t i = 0; i < kRandomDigits; ++i, random >>= 4)
    name += kHex[random & 15];
  return name + ".tmp";
}

bool IsNewFileName(const std::string& file, std::string* leaf) {
  constexpr size_t kTail = 4;  // ".tmp"
  if (file.size() < 1 + 1 + 1 + kRandomDigits + kTail || file[0] != '.' ||
      file.compare(file.size() - kTail, kTail, ".tmp") != 0)
    return false;
  const size_t random = file.size() - kTail - kRandomDigits;
  if (file[random - 1] != '.') return false;
  for (size_t i = random; i < random + kRandomDigits; ++i) {
    const char c = file[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *leaf = file.substr(1, random - 2);
  return !leaf->empty() && leaf->size() <= kNewFileLeafBytes;
}

}  // namespace certlift
