// A whole store decoded in memory into records: what the tests, the fuzz
// targets and the benchmarks compare the checking pass and the entry
// readers against. The program itself never holds a whole store.
#ifndef CERTLIFT_STORE_DECODE_H_
#define CERTLIFT_STORE_DECODE_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "store/acme.h"
#include "store/store_check.h"

namespace certlift {

/// How the pass in two parts (CheckStoreInParts) compared with the pass in
/// one over the same content.
struct CutForms {
  /// Cuts tried, and those at which the second part's check was taken.
  size_t cuts = 0;
  size_t merged = 0;
  /// The first difference in outcome, failure text or index; empty when
  /// there was none.
  std::string difference;
};

/// Checks `content` with `options` in one pass, then in two parts cut at
/// each offset of `cuts` in turn, the first part read `piece` bytes at a
/// time, and compares.
CutForms CompareCutForms(std::string_view content, const CheckOptions& options,
                         const std::vector<uint64_t>& cuts, size_t piece);

/// Where `content` may be cut: after each line break, comma, opening
/// bracket or brace, colon and space.
std::vector<uint64_t> CutPoints(std::string_view content);

/// Decodes the store's JSON `content` into the empty record `acme`. A small
/// content is also checked in two parts cut at each of its CutPoints (32 of
/// them at most), with and without a filter, and a difference from the one
/// pass is a failure. Texts
/// view either `content` or `arena`, whose few large blocks hold the texts
/// whose escapes or invalid UTF-8 had to be rewritten; both must outlive
/// the record. On failure returns false and sets `err`; `acme` must then
/// not be used.
bool DecodeStore(std::string_view content, ACME* acme,
                 std::deque<std::string>* arena, std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_STORE_DECODE_H_
