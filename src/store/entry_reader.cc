// The readers trust the checking pass for every rule (kinds, nesting, the
// failure to report) and only keep themselves from running past the bytes
// they are given. Records nest only as deep as the schema, so the typed
// levels recurse; skipped values do not.

#include "store/entry_reader.h"

#include <string.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "store/json_text.h"

namespace certlift {

namespace {

/// Smallest and largest size of a block of an arena.
constexpr size_t kMinBlock = 4096;
constexpr size_t kMaxBlock = size_t{32} << 20;

class Reader {
 public:
  Reader(std::string_view bytes, size_t pos, std::deque<std::string>* arena)
      : begin_(bytes.data()),
        p_(bytes.data() + pos),
        end_(bytes.data() + bytes.size()),
        arena_(arena) {}

  size_t pos() const { return static_cast<size_t>(p_ - begin_); }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Null() {
    SkipSpace();
    if (end_ - p_ < 4 || memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }

  bool Read(TextView* text) {
    if (Null()) {
      *text = TextView();
      return true;
    }
    if (!Take('"')) return false;
    const char* start = p_;
    // Plain bytes and valid UTF-8 stay where they are.
    for (;;) {
      p_ = FindSpecial(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        *text = TextView(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (static_cast<unsigned char>(*p_) < 0x80) break;
      int n = Utf8Length(p_, end_);
      if (n == 0) break;
      p_ += n;
    }
    thread_local std::string scratch;
    scratch.assign(start, static_cast<size_t>(p_ - start));
    if (!Unescape(&scratch)) return false;
    *text = KeepText(arena_, scratch, static_cast<size_t>(end_ - p_));
    return true;
  }

  template <class T>
  bool Read(std::vector<T>* list) {
    list->clear();
    if (Null()) return true;
    if (!Take('[')) return false;
    if (Take(']')) return true;
    do {
      if (!Read(&list->emplace_back())) return false;
    } while (Take(','));
    return Take(']');
  }

  template <class R>
  bool Read(R* record) {
    Clear(record);
    if (Null()) return true;
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      KeyOut key;
      if (!Take('"') || !Unescape(&key) || !Take(':')) return false;
      if (!ReadMember(record, key)) return false;
    } while (Take(','));
    return Take('}');
  }

 private:
  /// Empties every field of `record`, and nothing else of it.
  template <class R>
  static void Clear(R* record) {
    std::apply([record](const auto&... f) { ((record->*f.member = {}), ...); },
               Schema<R>::fields);
  }

  /// Reads the value of the member `key` of `record`: into the field it
  /// fills (FieldFor) or nowhere.
  template <class R>
  bool ReadMember(R* record, const KeyOut& key) {
    const size_t want = FieldFor(key, kFieldKeys<R>);
    if (want == kFieldKeys<R>.size()) return SkipValue();
    bool ok = true;
    size_t at = 0;
    // Stops at the field it fills.
    auto fill = [&](const auto& f) {
      if (at++ != want) return false;
      ok = Read(&(record->*f.member));
      return true;
    };
    std::apply([&](const auto&... f) { (fill(f) || ...); }, Schema<R>::fields);
    return ok;
  }

  /// Passes over one value of any kind, counting the levels it opens
  /// instead of recursing into them.
  bool SkipValue() {
    SkipSpace();
    long depth = 0;
    do {
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') {
        NullOut out;
        if (!Unescape(&out)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (depth == 0) {
        // A number or a literal runs up to what follows it.
        while (p_ < end_ && !IsSpace(*p_) && *p_ != ',' && *p_ != '}' &&
               *p_ != ']')
          ++p_;
      }
      if (depth > 0) SkipSpace();
    } while (depth > 0);
    return depth == 0;
  }

  /// Resolves the rest of a string from p_ up to and past its closing quote
  /// into `out`.
  template <class Out>
  bool Unescape(Out* out) {
    return ResolveString(&p_, end_, true, out) == StringStop::Closed;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::deque<std::string>* arena_;
};

}  // namespace

TextView KeepText(std::deque<std::string>* arena, std::string_view text,
                  size_t to_come) {
  // Texts are packed into large blocks, each filled only up to the capacity
  // it was given, so that appending never moves what the block holds.
  if (arena->empty() ||
      arena->back().capacity() - arena->back().size() < text.size()) {
    size_t size = std::clamp(to_come + text.size(), kMinBlock, kMaxBlock);
    std::string& block = arena->emplace_back();
    block.reserve(std::max(size, text.size()));
  }
  std::string& block = arena->back();
  size_t at = block.size();
  block.append(text);
  return TextView(block.data() + at, text.size());
}

void ClearTexts(std::deque<std::string>* arena) {
  if (arena->empty()) return;
  arena->resize(1);
  arena->front().clear();
}

bool EntryReader::Next(Certificate* entry) {
  Reader reader(bytes_, pos_, arena_);
  reader.SkipSpace();
  if (pos_ > 0 && !reader.Take(',')) return false;
  bool ok = reader.Read(entry);
  pos_ = reader.pos();
  return ok;
}

bool ReadStore(std::string_view content, ACME* acme,
               std::deque<std::string>* arena) {
  Reader reader(content, 0, arena);
  if (!reader.Read(acme)) return false;
  reader.SkipSpace();
  return reader.pos() == content.size();
}

}  // namespace certlift
