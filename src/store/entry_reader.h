// Typed readers of checked store bytes: each record is read by the reader
// its schema (acme.h) makes, from bytes that the checking pass accepted.
#ifndef CERTLIFT_ENTRY_READER_H_
#define CERTLIFT_ENTRY_READER_H_

#include <deque>
#include <string>
#include <string_view>

#include "store/acme.h"

namespace certlift {

/// Copies `text` into `arena` and returns the copy, which stays where it is
/// while the arena lives. `to_come` is how many more bytes may still be
/// kept, so that few blocks are made.
TextView KeepText(std::deque<std::string>* arena, std::string_view text,
                  size_t to_come);

/// Forgets every text of `arena`, keeping its first block's memory.
void ClearTexts(std::deque<std::string>* arena);

/// Reads the entries of a block of checked bytes one after another. Texts
/// view `bytes`, or `arena` when they had to be rewritten (escapes,
/// invalid UTF-8); both must outlive the entries.
struct EntryReader {
  EntryReader(std::string_view bytes, std::deque<std::string>* arena)
      : bytes_(bytes), arena_(arena) {}

  /// Reads the next entry into `entry` (emptied first), passing over the
  /// separating comma. False when no well-formed entry stands there, which
  /// only bytes that were not checked can cause.
  bool Next(Certificate* entry);

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  std::deque<std::string>* arena_;
};

/// Reads a whole checked store into `acme`, its rewritten texts into
/// `arena`. False when the content is not well formed.
bool ReadStore(std::string_view content, ACME* acme,
               std::deque<std::string>* arena);

}  // namespace certlift

#endif  // CERTLIFT_ENTRY_READER_H_
