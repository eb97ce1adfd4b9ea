// A whole store is decoded in two steps: the checking pass applies every
// rule and finds the failure to report, then the typed readers fill the
// records from the bytes it accepted.

#include "store_decode.h"

#include "store/entry_reader.h"
#include "store/store_check.h"
#include "store/store_source.h"

namespace certlift {

namespace {

/// The index as a text, to compare and print.
std::string Describe(const StoreIndex& index) {
  // One string carries the whole index, so a plain text comparison catches a difference in a
  // single field. A block of 3 entries at offset 40, 200 bytes long with checksum 7, adds "
  // 3@40+200#7".
  std::string out = std::to_string(index.entries) + " entries, " +
                    std::to_string(index.selected) + " selected, " +
                    (index.listed ? "listed:" : "not listed:");
  for (const EntryBlock& b : index.blocks)
    out += " " + std::to_string(b.count) + "@" + std::to_string(b.offset) +
           "+" + std::to_string(b.size) + "#" + std::to_string(b.checksum);
  return out;
}

}  // namespace

CutForms CompareCutForms(std::string_view content, const CheckOptions& options,
                         const std::vector<uint64_t>& cuts, size_t piece) {
  CutForms forms;
  StoreIndex index;
  std::string err;
  // The single pass sets the reference: result code, failure text and index joined in one string,
  // so failing contents are compared as strictly as valid ones.
  CheckResult whole = CheckStorePieces({content}, options, &index, &err);
  std::string expected = std::to_string(static_cast<int>(whole)) + " " + err +
                         " | " + Describe(index);
  std::unique_ptr<StoreFile> file = BytesStore(content);
  for (uint64_t cut : cuts) {
    // Index, error text and report are fresh for each cut, so nothing left by one cut can hide or
    // cause a difference at the next.
    StoreIndex parted_index;
    std::string parted_err;
    PartsReport report;
    CheckResult parted = CheckStoreInParts(
        file.get(), content.size(), options, &parted_index, &parted_err,
        {.piece_size = piece, .cut = cut}, &report);
    std::string got = std::to_string(static_cast<int>(parted)) + " " +
                      parted_err + " | " + Describe(parted_index);
    ++forms.cuts;
    forms.merged += report.merged;
    // Only the first difference is kept, but the loop goes on so that the two counters cover all
    // the cuts.
    if (got != expected && forms.difference.empty())
      forms.difference = "cut at " + std::to_string(cut) + " (" +
                         (report.merged ? "merged" : "read on") + "): " + got +
                         " in place of " + expected;
  }
  return forms;
}

std::vector<uint64_t> CutPoints(std::string_view content) {
  std::vector<uint64_t> cuts;
  // Starting at 1 and stopping before the size leaves neither part empty; contents under two bytes
  // give no cuts. For {"a":1} the result is 1 and 5, the offsets after the brace and the colon.
  for (size_t at = 1; at < content.size(); ++at)
    if (std::string_view("\n,[{: ").find(content[at - 1]) !=
        std::string_view::npos)
      cuts.push_back(at);
  return cuts;
}

bool DecodeStore(std::string_view content, ACME* acme,
                 std::deque<std::string>* arena, std::string* err) {
  if (content.size() <= 4096) {
    // At most 32 of them, spread evenly, to keep the fuzz target fast.
    std::vector<uint64_t> all = CutPoints(content), cuts;
    // The added 1 keeps the step above zero for short lists. 100 points give step 4 and 25 cuts;
    // 63 give step 2 and 32 cuts.
    for (size_t i = 0; i < all.size(); i += all.size() / 32 + 1)
      cuts.push_back(all[i]);
    CheckOptions filtered;
    filtered.index = true;
    filtered.filter = "e";
    for (const CheckOptions& options : {CheckOptions(), filtered}) {
      // With pieces of 3 bytes, a longer token in the first part has to span several reads.
      CutForms forms = CompareCutForms(content, options, cuts, 3);
      if (!forms.difference.empty()) {
        *err = "the pass in two parts differs, " + forms.difference;
        return false;
      }
    }
  }
  StoreIndex index;
  // Here the checker has already set the failure text, and the record has not been touched.
  if (CheckStorePieces({content}, CheckOptions(), &index, err) !=
      CheckResult::Valid)
    return false;
  if (!ReadStore(content, acme, arena)) {
    *err = "the store could not be read back after it was checked";
    return false;
  }
  return true;
}

}  // namespace certlift
