// Throughput of Base64Decode against a plain decoder that takes one
// character at a time, on certificate-sized texts and on a large one.
// The machine's load shifts single figures; compare both decoders from one
// run, e.g. with --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "store/base64.h"

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of `size` pseudo-random bytes, broken into lines of
// `line_length` characters ending in `line_end` (0: one line).
std::string MakeText(size_t size, size_t line_length,
                     std::string_view line_end) {
  std::mt19937 rng(1234);  // fixed start value: the same text every run
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  std::string flat;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < size) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < size) v |= static_cast<unsigned char>(bytes[i + 2]);
    flat += kAlphabet[v >> 18];
    flat += kAlphabet[(v >> 12) & 63];
    flat += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    flat += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  if (line_length == 0) return flat;
  std::string text;
  for (size_t i = 0; i < flat.size(); i += line_length) {
    text.append(flat, i, line_length);
    text += line_end;
  }
  return text;
}

// The baseline: one table look-up and one branch per character.
bool PlainDecode(std::string_view in, std::string* out) {
  static const auto kTable = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int k = 0; k < 64; ++k)
      t[static_cast<unsigned char>(kAlphabet[k])] = k;
    t['\r'] = t['\n'] = -2;
    t['='] = -3;
    return t;
  }();
  out->resize(in.size() / 4 * 3);
  char* d = out->data();
  size_t o = 0;
  uint32_t bits = 0;
  int j = 0;
  int pad = 0;
  for (unsigned char c : in) {
    int v = kTable[c];
    if (v >= 0) {
      if (pad) return false;
      bits = bits << 6 | static_cast<uint32_t>(v);
      if (++j == 4) {
        d[o++] = static_cast<char>(bits >> 16);
        d[o++] = static_cast<char>(bits >> 8);
        d[o++] = static_cast<char>(bits);
        bits = 0;
        j = 0;
      }
    } else if (v == -2) {
      continue;
    } else if (v == -3 && j + pad >= 2 && j + pad < 4) {
      ++pad;
    } else {
      return false;
    }
  }
  if (pad) {
    if (j + pad != 4) return false;
    bits <<= 6 * pad;
    d[o++] = static_cast<char>(bits >> 16);
    if (j == 3) d[o++] = static_cast<char>(bits >> 8);
  } else if (j != 0) {
    return false;
  }
  out->resize(o);
  return true;
}

enum Decoder { kCertlift, kPlain };

void BM_Decode(benchmark::State& state, Decoder decoder, size_t size,
               size_t line_length, std::string_view line_end) {
  const std::string text = MakeText(size, line_length, line_end);
  std::string out;
  std::string err;
  // Both decoders must agree before either is timed.
  std::string expected;
  if (!certlift::Base64Decode(text, &expected, &err) ||
      !PlainDecode(text, &out) || out != expected) {
    state.SkipWithError("decoders disagree");
    return;
  }
  for (auto _ : state) {
    bool ok = decoder == kCertlift ? certlift::Base64Decode(text, &out, &err)
                                   : PlainDecode(text, &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Decoded sizes: a small certificate, a large chain or RSA key, and 1 MB.
constexpr size_t kSmall = 1152;   // 1536 characters
constexpr size_t kLarge = 4608;   // 6144 characters
constexpr size_t kHuge = 786432;  // 1 MiB of characters

#define CASES(decoder, name)                                                   \
  BENCHMARK_CAPTURE(BM_Decode, name##_1_5k_oneline, decoder, kSmall, 0, "");   \
  BENCHMARK_CAPTURE(BM_Decode, name##_1_5k_lf64, decoder, kSmall, 64, "\n");   \
  BENCHMARK_CAPTURE(BM_Decode, name##_1_5k_crlf76, decoder, kSmall, 76,        \
                    "\r\n");                                                   \
  BENCHMARK_CAPTURE(BM_Decode, name##_6k_oneline, decoder, kLarge, 0, "");     \
  BENCHMARK_CAPTURE(BM_Decode, name##_6k_lf64, decoder, kLarge, 64, "\n");     \
  BENCHMARK_CAPTURE(BM_Decode, name##_6k_crlf76, decoder, kLarge, 76, "\r\n"); \
  BENCHMARK_CAPTURE(BM_Decode, name##_1m_oneline, decoder, kHuge, 0, "");      \
  BENCHMARK_CAPTURE(BM_Decode, name##_1m_lf64, decoder, kHuge, 64, "\n")

CASES(kCertlift, certlift);
CASES(kPlain, plain);

}  // namespace

BENCHMARK_MAIN();
