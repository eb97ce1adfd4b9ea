// Compares Base64Decode with a decoder written for clarity rather than
// speed, on success, bytes and failure offset, and checks that encoding
// then decoding, with line breaks put anywhere, gives the bytes back, with
// each kernel the processor can run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/cpu_features.h"
#include "store/base64.h"
#include "test_support.h"

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// One character at a time, the failure offsets taken rule by rule from
/// the program's documented behaviour. Returns true with the bytes in
/// `out`, or false with the offset in `offset`.
bool SimpleDecode(std::string_view in, std::string* out, size_t* offset) {
  const size_t n = in.size();
  out->clear();
  uint32_t bits = 0;
  int have = 0;  // alphabet characters of the current group
  for (size_t i = 0; i < n; ++i) {
    char c = in[i];
    if (IsLineBreak(c)) continue;
    int v = SextetOf(c);
    if (v >= 0) {
      bits = bits << 6 | static_cast<uint32_t>(v);
      if (++have == 4) {
        *out += static_cast<char>(bits >> 16);
        *out += static_cast<char>(bits >> 8);
        *out += static_cast<char>(bits);
        bits = 0;
        have = 0;
      }
      continue;
    }
    // Outside the alphabet, or "=" where a group cannot end.
    if (c != '=' || have < 2) {
      *offset = i;
      return false;
    }
    size_t last = i;  // the group's last padding character
    if (have == 2) {
      size_t next = i + 1;
      while (next < n && IsLineBreak(in[next])) ++next;
      if (next == n) {
        *offset = n;
        return false;
      }
      if (in[next] != '=') {
        *offset = next - 1;
        return false;
      }
      last = next;
      *out += static_cast<char>(bits >> 4);
    } else {
      *out += static_cast<char>(bits >> 10);
      *out += static_cast<char>(bits >> 2);
    }
    for (size_t k = last + 1; k < n; ++k) {
      if (!IsLineBreak(in[k])) {
        *offset = k;
        return false;
      }
    }
    return true;
  }
  if (have != 0) {
    *offset = n - static_cast<size_t>(have);
    return false;
  }
  return true;
}

[[noreturn]] void Fail(const char* what, std::string_view in,
                       const std::string& detail) {
  fprintf(stderr, "%s for input of %zu bytes\n%s\n", what, in.size(),
          detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each input takes one of the instruction sets, the widest the processor
  // has at or below it, so that every kernel it can run is compared.
  certlift::LimitInstructionSets(
      certlift::kInstructionSets[std::hash<std::string_view>()(in) %
                                 std::size(certlift::kInstructionSets)]);

  std::string expected;
  size_t offset = 0;
  bool expect_ok = SimpleDecode(in, &expected, &offset);
  // The output buffer starts dirty and too short, as a reused one would.
  std::string out = "stale";
  std::string err;
  bool ok = certlift::Base64Decode(in, &out, &err);
  if (ok != expect_ok)
    Fail(ok ? "accepted what should fail" : "refused what should decode", in,
         err);
  if (ok && out != expected) Fail("decoded other bytes", in, "");
  if (!ok &&
      err != "illegal base64 data at input byte " + std::to_string(offset))
    Fail("wrong failure", in,
         err + " (expected offset " + std::to_string(offset) + ")");

  // The input as bytes: encoded, broken into lines whose length and ending
  // the first byte chooses, and decoded again.
  std::string text = certlift::Base64Encode(in);
  if (size > 0 && data[0] % 3 != 0) {
    size_t line = 1 + data[0] % 80;
    const char* end = data[0] % 3 == 1 ? "\n" : "\r\n";
    std::string broken;
    for (size_t i = 0; i < text.size(); i += line)
      broken += text.substr(i, line) + end;
    text = broken;
  }
  if (!certlift::Base64Decode(text, &out, &err))
    Fail("encoded text does not decode", in, err + "\n" + text);
  if (out != in) Fail("encode then decode changed the bytes", in, text);
  return 0;
}
