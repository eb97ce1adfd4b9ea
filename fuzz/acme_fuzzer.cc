// Feeds arbitrary bytes to the store decoder. Beyond not crashing, hanging
// or reading out of bounds, it checks that decoding is deterministic, that
// whitespace around the document changes nothing, that every text comes
// out as UTF-8, and that a decoded store written back as JSON decodes to
// the same records, however the keys and texts are spelled.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "acme.h"
#include "store_json.h"

namespace {

using certlift::ACME;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  abort();
}

void CheckTexts(const ACME& acme) {
  const certlift::Myresolver& r = acme.Myresolver;
  std::vector<certlift::Text> texts = {
      r.Account.Email, r.Account.Registration.URI, r.Account.PrivateKey,
      r.Account.KeyType, r.Account.Registration.Body.Status};
  texts.insert(texts.end(), r.Account.Registration.Body.Contact.begin(),
               r.Account.Registration.Body.Contact.end());
  for (const certlift::Certificate& c : r.Certificates) {
    texts.insert(texts.end(), {c.Domain.Main, c.Certificate, c.Key, c.Store});
    texts.insert(texts.end(), c.Domain.Sans.begin(), c.Domain.Sans.end());
  }
  for (certlift::Text t : texts)
    if (!certlift::IsUtf8(t))
      Fail("a decoded text is not UTF-8", std::string(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  ACME first;
  std::string first_err;
  bool ok = certlift::DecodeStore(input, &first, &first_err);

  ACME again;
  std::string again_err;
  if (certlift::DecodeStore(input, &again, &again_err) != ok ||
      again_err != first_err)
    Fail("two decodes disagree", first_err + "\n" + again_err);
  if (ok && certlift::EncodeStore(again) != certlift::EncodeStore(first))
    Fail("two decodes gave different records", certlift::EncodeStore(first));
  if (!ok && first_err.empty()) Fail("a failure without a message", "");

  std::string padded = " \t\r\n" + std::string(input) + "\n\r\t ";
  ACME spaced;
  std::string spaced_err;
  if (certlift::DecodeStore(padded, &spaced, &spaced_err) != ok)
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
  std::string err;
  if (!certlift::DecodeStore(json, &round, &err))
    Fail("a written store does not decode", err + "\n" + json);
  if (certlift::EncodeStore(round) != records)
    Fail("a written store decodes to other records", json);
  return 0;
}
