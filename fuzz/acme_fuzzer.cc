// Feeds arbitrary bytes to the store decoder. Beyond not crashing, hanging
// or reading out of bounds, it checks that the decoder agrees with a second,
// plainly written one (on acceptance, the failure text and every field),
// also when the content comes in pieces (and its blocks are read back from
// the bytes the pass kept, as for a pipe) and with each instruction set the
// scan can use; that whitespace around the document changes nothing, that every
// text comes out as UTF-8, and that a decoded store written back as JSON
// decodes to the same records, however the keys and texts are spelled.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpu_features.h"
#include "reference_store.h"
#include "store/acme.h"
#include "store/checksum.h"
#include "store/entry_reader.h"
#include "store/store_check.h"
#include "store/store_source.h"
#include "store_decode.h"
#include "store_json.h"

namespace {

using certlift::ACME;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  abort();
}

void CheckTexts(const ACME& acme) {
  const certlift::Myresolver& r = acme.Myresolver;
  std::vector<certlift::TextView> texts = {
      r.Account.Email, r.Account.Registration.URI, r.Account.PrivateKey,
      r.Account.KeyType, r.Account.Registration.Body.Status};
  texts.insert(texts.end(), r.Account.Registration.Body.Contact.begin(),
               r.Account.Registration.Body.Contact.end());
  for (const certlift::Certificate& c : r.Certificates) {
    texts.insert(texts.end(), {c.Domain.Main, c.Certificate, c.Key, c.Store});
    texts.insert(texts.end(), c.Domain.Sans.begin(), c.Domain.Sans.end());
  }
  for (certlift::TextView t : texts)
    if (!certlift::IsUtf8(t))
      Fail("a decoded text is not UTF-8", std::string(t));
}

namespace reference = certlift::reference;

/// Copies the records of the program's decoder into owning records.
reference::ACME Own(const ACME& acme) {
  auto texts = [](const std::vector<certlift::TextView>& list) {
    return std::vector<std::string>(list.begin(), list.end());
  };
  reference::ACME out;
  const certlift::Account& a = acme.Myresolver.Account;
  reference::Account& b = out.Myresolver.Account;
  b.Email = a.Email;
  b.Registration.Body.Status = a.Registration.Body.Status;
  b.Registration.Body.Contact = texts(a.Registration.Body.Contact);
  b.Registration.URI = a.Registration.URI;
  b.PrivateKey = a.PrivateKey;
  b.KeyType = a.KeyType;
  for (const certlift::Certificate& c : acme.Myresolver.Certificates) {
    reference::Certificate& e = out.Myresolver.Certificates.emplace_back();
    e.Domain.Main = c.Domain.Main;
    e.Domain.Sans = texts(c.Domain.Sans);
    e.Certificate = c.Certificate;
    e.Key = c.Key;
    e.Store = c.Store;
  }
  return out;
}

/// The run's way through a store: the checking pass fed `content` in
/// separate pieces, cut at each offset of `cuts` (ascending, repeats giving
/// empty pieces), the way a reader with bounded buffers meets it; then the
/// entries read back a block at a time from the index the pass made, each
/// block's bytes checked against its checksum. When `kept`, the blocks are
/// read from the bytes the pass kept, as for a pipe, and must be the
/// content's. The account is read from the whole content, since the run
/// only checks it.
bool DecodePiecesUnderTest(std::string_view content,
                           const std::vector<size_t>& cuts, bool kept,
                           reference::ACME* out, std::string* err) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(content.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(content.substr(from));
  certlift::CheckOptions options;
  options.index = true;
  certlift::KeptBytes keep;
  if (kept) options.keep = &keep;
  certlift::StoreIndex index;
  if (certlift::CheckStorePieces(pieces, options, &index, err) !=
      certlift::CheckResult::Valid)
    return false;
  std::unique_ptr<certlift::StoreFile> store =
      certlift::KeptStore(index, std::move(keep), {});
  ACME whole;
  std::deque<std::string> whole_arena;
  std::string whole_err;
  if (!certlift::DecodeStore(content, &whole, &whole_arena, &whole_err))
    Fail("the checking pass accepts what DecodeStore refuses", whole_err);
  whole.Myresolver.Certificates.clear();
  size_t entries = 0;
  uint64_t end = 0;
  std::deque<std::string> arena;
  for (const certlift::EntryBlock& block : index.blocks) {
    // Blocks follow one another; that no entry falls between two of them
    // shows when the records read back are compared.
    if (block.offset < end || block.count == 0)
      Fail("the index's blocks overlap or hold nothing",
           std::to_string(block.offset));
    end = block.offset + block.size;
    std::string_view bytes = content.substr(block.offset, block.size);
    if (kept) {
      std::string copy(block.size, '\0');
      size_t got = 0;
      std::string read_err;
      if (!store->ReadAt(block.offset, copy.data(), copy.size(), &got,
                         &read_err) ||
          got != block.size || copy != bytes)
        Fail("the kept bytes of a block are not the block's", copy);
    }
    if (certlift::ChecksumOf(bytes) != block.checksum)
      Fail("a block's checksum does not match its bytes", "");
    certlift::EntryReader reader(bytes, &arena);
    for (size_t i = 0; i < block.count; ++i)
      if (!reader.Next(&whole.Myresolver.Certificates.emplace_back()))
        Fail("a checked block does not read back", std::string(bytes));
    entries += block.count;
  }
  if (entries != index.entries)
    Fail("the index counts other entries than its blocks hold", "");
  *out = Own(whole);
  return true;
}

/// Places to cut `input` at, picked by a generator started from the input's
/// hash, so that a finding comes back with its input: sometimes after every
/// byte, otherwise at a few random offsets.
std::vector<size_t> CutsFor(std::string_view input) {
  std::minstd_rand pick(
      static_cast<uint32_t>(std::hash<std::string_view>()(input)));
  std::vector<size_t> cuts;
  if (pick() % 8 == 0) {
    for (size_t at = 1; at < input.size(); ++at) cuts.push_back(at);
    return cuts;
  }
  for (size_t n = pick() % 8; n > 0; --n)
    cuts.push_back(pick() % (input.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

/// Nesting that the second decoder can take on the fuzzer's own stack.
constexpr long kShallow = 1000;

/// Runs `work` on a thread whose stack suits the second decoder's deepest
/// recursion.
void RunWithLargeStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, reference::kStackBytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run,
                     const_cast<std::function<void()>*>(&work)) != 0)
    Fail("cannot start a thread", "");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

/// The outcome of one decode.
struct Outcome {
  bool ok = false;
  reference::ACME records;
  std::string err;
};

void ExpectSame(const char* how, const Outcome& got, const Outcome& want) {
  if (got.ok != want.ok)
    Fail(how, got.ok ? "accepted, but the second decoder says: " + want.err
                     : "rejected (" + got.err +
                           "), but the second decoder accepts it");
  if (got.err != want.err)
    Fail(how, "failure texts differ:\n  " + got.err + "\n  " + want.err);
  if (!got.ok) return;
  std::string difference =
      reference::FirstDifference(got.records, want.records);
  if (!difference.empty()) Fail(how, "records differ at " + difference);
}

/// Compares the program's decoder with the second one on `input`: `whole`
/// is what the program's decoder made of it whole; it is then given pieces.
void CompareWithReference(std::string_view input, const Outcome& whole) {
  Outcome want;
  auto decode = [&] {
    want.ok = reference::Decode(input, &want.records, &want.err);
  };
  // The nesting is at most as deep as the input has brackets; starting a
  // thread for every input would halve the fuzzer's speed.
  if (std::count(input.begin(), input.end(), '[') +
          std::count(input.begin(), input.end(), '{') <
      kShallow)
    decode();
  else
    RunWithLargeStack(decode);
  ExpectSame("the decoder and the second decoder disagree", whole, want);
  Outcome pieces;
  bool kept = std::hash<std::string_view>()(input) % 2 == 0;
  pieces.ok = DecodePiecesUnderTest(input, CutsFor(input), kept,
                                    &pieces.records, &pieces.err);
  ExpectSame("the decoder, given pieces, and the second decoder disagree",
             pieces, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each input takes the scan's steps with one of the instruction sets, the
  // widest the processor has at or below it, so that every path it has is
  // compared.
  certlift::LimitInstructionSets(
      certlift::kInstructionSets[std::hash<std::string_view>()(input) / 2 %
                                 std::size(certlift::kInstructionSets)]);
  ACME first;
  std::deque<std::string> first_arena;
  Outcome whole;
  bool ok = certlift::DecodeStore(input, &first, &first_arena, &whole.err);
  whole.ok = ok;
  if (ok) whole.records = Own(first);
  CompareWithReference(input, whole);
  if (!ok && whole.err.empty()) Fail("a failure without a message", "");

  std::string padded = " \t\r\n" + std::string(input) + "\n\r\t ";
  ACME spaced;
  std::deque<std::string> spaced_arena;
  std::string spaced_err;
  if (certlift::DecodeStore(padded, &spaced, &spaced_arena, &spaced_err) != ok)
    Fail("whitespace around the document changed the outcome", spaced_err);
  if (!ok) return 0;
  std::string records = certlift::EncodeStore(first);
  if (certlift::EncodeStore(spaced) != records)
    Fail("whitespace around the document changed the records", records);

  CheckTexts(first);

  // The written store must give the same records back, whichever of its
  // spellings the input's length picks.
  int style = static_cast<int>(size % 4);
  std::string json =
      certlift::EncodeStore(first, {(style & 1) != 0, (style & 2) != 0});
  ACME round;
  std::deque<std::string> round_arena;
  std::string err;
  if (!certlift::DecodeStore(json, &round, &round_arena, &err))
    Fail("a written store does not decode", err + "\n" + json);
  if (certlift::EncodeStore(round) != records)
    Fail("a written store decodes to other records", json);
  return 0;
}
