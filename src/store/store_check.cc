// The checking pass runs without recursion: open objects and arrays are
// kept on an explicit stack, one bit per level for the skipped ones and a
// frame per level for the few that stand for a record or a list. The bytes
// come in windows: the pieces of the source, and a small stitch buffer
// wherever an escape or a UTF-8 sequence straddles two pieces.

#include "store/store_check.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "store/acme.h"
#include "store/block_index.h"
#include "store/entry_filter.h"
#include "store/json_text.h"
#include "store/store_schema.h"

namespace certlift {

namespace {

/// Deepest nesting of objects and arrays accepted, the top level included.
constexpr int kMaxDepth = 10000;

/// Deepest nesting of containers that stand for records or lists.
constexpr int kMaxTyped = 8;

/// The checking pass over one source.
class Checker {
 public:
  Checker(PieceSource* source, const CheckOptions& options, StoreIndex* index,
          std::string* err)
      : source_(source),
        err_(err),
        indexing_(options.index),
        indexer_(index, options.index ? options.filter : std::string_view(),
                 options.keep) {}

  CheckResult Check() {
    bool ok = Parse();
    if (read_failed_) {
      *err_ = read_err_;
      return CheckResult::Unreadable;
    }
    if (!ok) return CheckResult::Invalid;
    if (mismatch_) {
      *err_ = mismatch_msg_;
      return CheckResult::Invalid;
    }
    return CheckResult::Valid;
  }

 private:
  uint64_t Offset(const char* p) const {
    return win_base_ + static_cast<uint64_t>(p - win_begin_);
  }

  /// The window is about to move on from p_.
  void Leave() {
    if (indexing_) indexer_.Leave(p_);
  }

  /// Takes the next piece from the source into rest_; false at the end or
  /// after a failure.
  bool Fetch() {
    if (eof_) return false;
    std::string_view piece;
    if (!source_->Next(&piece, &read_err_)) {
      read_failed_ = true;
      eof_ = true;
      return false;
    }
    if (piece.empty()) {
      eof_ = true;
      return false;
    }
    rest_ = piece;
    return true;
  }

  void SetWindow(const char* begin, const char* end, uint64_t base) {
    win_base_ = base;
    win_begin_ = p_ = begin;
    end_ = end;
    if (indexing_) indexer_.Enter(begin);
  }

  /// With the window used up, moves on to the next bytes; false at the end.
  bool More() {
    Leave();
    if (rest_.empty() && !Fetch()) return false;
    SetWindow(rest_.data(), rest_.data() + rest_.size(), Offset(end_));
    rest_ = {};
    return true;
  }

  bool Avail() { return p_ < end_ || More(); }

  /// Makes at least `n` bytes (at most 32) readable at p_, unless the
  /// content ends first.
  void Ensure(size_t n) {
    size_t have = static_cast<size_t>(end_ - p_);
    if (have >= n) return;
    Leave();
    uint64_t base = Offset(p_);
    if (have > 0) memmove(carry_, p_, have);
    while (have < sizeof(carry_) && (!rest_.empty() || (have < n && Fetch()))) {
      size_t take = std::min(sizeof(carry_) - have, rest_.size());
      memcpy(carry_ + have, rest_.data(), take);
      rest_.remove_prefix(take);
      have += take;
    }
    SetWindow(carry_, carry_ + have, base);
  }

  void SkipSpace() {
    for (;;) {
      while (p_ < end_ && IsSpace(*p_)) ++p_;
      if (p_ < end_ || !More()) return;
    }
  }

  /// Sets the syntax failure for the byte at p_ (or the end of input).
  bool Unexpected(const char* expected);

  /// Notes a value of JSON kind `found` for `slot` unless it fits; only the
  /// first misfit is kept. Returns whether the value fills `slot`.
  bool Fits(Kind slot, bool fits, const char* found) {
    if (fits || slot.shape == Shape::Skip) return fits;
    return Misfit(slot, found);
  }
  /// Notes the misfit of a value of JSON kind `found` for `slot`; false.
  bool Misfit(Kind slot, const char* found);

  bool Open(bool is_array, Kind slot);
  void Close() {
    --depth_;
    if (typed_ > depth_) typed_ = depth_;
  }
  bool InArray() const {
    return (nesting_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1;
  }
  /// Whether the innermost open level is the list of entries.
  bool AtEntries() const {
    return typed_ == depth_ && depth_ > 0 &&
           frames_[depth_ - 1].kind.shape == Shape::RecordList;
  }

  /// The slot of the next element of the innermost list.
  Kind NextElement();

  /// Notes that `slot` is emptied (by null, or by a new value for it).
  void Cleared(Kind slot);
  /// Reads a member's key and colon at p_; sets `slot` to the field it
  /// fills. `expected` describes what must stand at p_.
  bool ReadKey(Kind* slot, const char* expected);

  /// Resolves the rest of a string from p_ up to and past its closing quote
  /// into `out`.
  template <class Out>
  bool Unescape(Out* out);
  bool ReadString(Kind slot);
  bool SkipNumber();
  bool SkipLiteral(const char* word);

  /// How far a step of the walk got: into a container whose first slot is
  /// next, past a complete value (after FinishValue: to the input's end),
  /// or to a failure, which is set.
  enum class Step { Inside, Complete, Fail };
  /// Reads the value that starts at p_ for `*slot`: a scalar whole, a
  /// container up to its first member or element, whose slot it sets.
  Step StartValue(Kind* slot);
  /// After a complete value, closes the containers it completes and reads
  /// up to the next value, whose slot it sets.
  Step FinishValue(Kind* slot);
  bool Parse();

  PieceSource* source_;
  std::string* err_;

  // The window [win_begin_, end_) holds the bytes from offset win_base_ on;
  // rest_ holds the bytes of the current piece after it.
  const char* win_begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t win_base_ = 0;
  std::string_view rest_;
  bool eof_ = false;
  bool read_failed_ = false;
  std::string read_err_;
  char carry_[32];

  /// Open containers; bit i of nesting_ is set if level i is an array.
  int depth_ = 0;
  uint64_t nesting_[(kMaxDepth + 63) / 64] = {};

  /// The outermost `typed_` levels stand for records or lists.
  struct Frame {
    Kind kind;
    const char* member;  // records: the field being read
    size_t count;        // lists: elements so far
  };
  int typed_ = 0;
  Frame frames_[kMaxTyped];

  bool mismatch_ = false;
  std::string mismatch_msg_;

  bool entry_pending_ = false;
  // Whether an index is made, and what makes it; it also holds the filter's
  // verdict on the entry being read.
  bool indexing_;
  BlockIndexer indexer_;
  std::string name_;
};

bool Checker::Unexpected(const char* expected) {
  if (p_ == end_) More();
  if (read_failed_) return false;
  std::string what;
  if (p_ == end_) {
    what = "end of input";
  } else {
    unsigned char c = static_cast<unsigned char>(*p_);
    char buf[16];
    if (c >= 0x20 && c < 0x7F)
      snprintf(buf, sizeof(buf), "'%c'", c);
    else
      snprintf(buf, sizeof(buf), "byte 0x%02X", c);
    what = buf;
  }
  uint64_t at = Offset(p_);
  *err_ = "syntax error at byte " + std::to_string(at) + ": unexpected " +
          what + ", expected " + expected;
  if (at == 0) {
    Ensure(3);
    if (end_ - p_ >= 3 && memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
      *err_ += " (a byte-order mark is not allowed)";
  }
  return false;
}

bool Checker::Misfit(Kind slot, const char* found) {
  if (mismatch_) return false;
  mismatch_ = true;
  std::string path;
  for (int i = 0; i < typed_; ++i) {
    const Frame& f = frames_[i];
    if (IsList(f.kind)) {
      path += '[';
      path += std::to_string(f.count - 1);
      path += ']';
    } else {
      if (!path.empty()) path += ".";
      path += f.member;
    }
  }
  if (path.empty()) path = "the top level";
  mismatch_msg_ = "type mismatch at byte " + std::to_string(Offset(p_)) + ": " +
                  path + " expects " + Expected(slot) + ", found " + found;
  return false;
}

void Checker::Cleared(Kind slot) {
  EntryMatch* names = indexer_.Names();
  switch (slot.shape) {
    case Shape::Record:
      if (slot.record->holds_list) {
        if (indexing_) indexer_.Reset();
      } else if (slot.record->holds_names) {
        names->Clear();
      }
      break;
    case Shape::RecordList:
      if (indexing_) indexer_.Reset();
      break;
    case Shape::TextList:
      if (slot.role == NameRole::Alternative) names->ClearAlternatives();
      break;
    case Shape::Text:
      if (slot.role == NameRole::Main) names->Main({});
      break;
    case Shape::Skip:
      break;
  }
}

bool Checker::Open(bool is_array, Kind slot) {
  if (depth_ == kMaxDepth)
    return Unexpected("at most 10000 levels of nested objects and arrays");
  bool fits = is_array ? IsList(slot) : slot.shape == Shape::Record;
  if (Fits(slot, fits, is_array ? "array" : "object")) {
    // Only a level that stands for something opens a frame, so the framed
    // levels stay the outermost ones.
    Cleared(slot);
    frames_[depth_] = {slot, nullptr, 0};
    typed_ = depth_ + 1;
  }
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  if (is_array)
    nesting_[depth_ / 64] |= bit;
  else
    nesting_[depth_ / 64] &= ~bit;
  ++depth_;
  ++p_;
  return true;
}

Kind Checker::NextElement() {
  if (typed_ < depth_) return {};
  Frame& list = frames_[depth_ - 1];
  ++list.count;
  if (list.kind.shape == Shape::TextList) return {Shape::Text, list.kind.role};
  entry_pending_ = true;
  return {Shape::Record, NameRole::None, list.kind.record};
}

bool Checker::ReadKey(Kind* slot, const char* expected) {
  if (!Avail() || *p_ != '"') return Unexpected(expected);
  ++p_;
  *slot = {};
  if (typed_ < depth_) {
    NullOut out;
    if (!Unescape(&out)) return false;
  } else {
    KeyOut out;
    if (!Unescape(&out)) return false;
    Frame& frame = frames_[depth_ - 1];
    const RecordInfo& record = *frame.kind.record;
    size_t i = FieldFor(out, record.keys);
    if (i < record.fields.size()) {
      *slot = record.fields[i].kind;
      frame.member = record.fields[i].name;
    }
  }
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return Unexpected("':'");
  ++p_;
  return true;
}

template <class Out>
bool Checker::Unescape(Out* out) {
  if constexpr (std::is_same_v<Out, NullOut>) {
    // A string that is only checked is passed over in wide steps, as long
    // as it holds nothing that needs a closer reading.
    for (;;) {
      p_ = SkipCheckedRun(p_, end_);
      if (p_ < end_) {
        if (*p_ != '"') break;
        ++p_;
        return true;
      }
      if (!More()) return Unexpected("'\"' to end the string");
    }
  }
  bool last = false;
  for (;;) {
    switch (ResolveString(&p_, end_, last, out)) {
      case StringStop::Closed:
        return true;
      case StringStop::Ended:
        if (More()) continue;
        return Unexpected("'\"' to end the string");
      case StringStop::Short:
        Ensure(kLongestStep);
        // Fewer bytes than asked for are all that is left.
        last = static_cast<size_t>(end_ - p_) < kLongestStep;
        continue;
      case StringStop::Control:
        return Unexpected("an escape in place of a control byte");
      case StringStop::TrailingBackslash:
        return Unexpected("an escape");
      case StringStop::BadEscape:
        return Unexpected("one of \"\\/bfnrtu after '\\'");
      case StringStop::BadHex:
        return Unexpected("a hex digit");
    }
  }
}

bool Checker::ReadString(Kind slot) {
  bool fits = Fits(slot, slot.shape == Shape::Text, "string");
  ++p_;
  if (!fits || !indexer_.filtered() || slot.role == NameRole::None) {
    NullOut out;
    return Unescape(&out);
  }
  name_.clear();
  if (!Unescape(&name_)) return false;
  if (slot.role == NameRole::Main)
    indexer_.Names()->Main(name_);
  else
    indexer_.Names()->Alternative(name_);
  return true;
}

bool Checker::SkipNumber() {
  auto digits = [this]() {
    if (!Avail() || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
    while (Avail() && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  };
  if (*p_ == '-') ++p_;
  if (Avail() && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return false;
  }
  if (Avail() && *p_ == '.') {
    ++p_;
    if (!digits()) return false;
  }
  if (Avail() && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (Avail() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  return true;
}

bool Checker::SkipLiteral(const char* word) {
  for (const char* w = word; *w; ++w, ++p_) {
    if (!Avail() || *p_ != *w)
      return Unexpected((std::string("'") + *w + "' of " + word).c_str());
  }
  return true;
}

Checker::Step Checker::StartValue(Kind* slot) {
  switch (*p_) {
    case '{':
      if (!Open(false, *slot)) return Step::Fail;
      SkipSpace();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        Close();
        return Step::Complete;
      }
      return ReadKey(slot, "a string key or '}'") ? Step::Inside : Step::Fail;
    case '[':
      if (!Open(true, *slot)) return Step::Fail;
      SkipSpace();
      if (p_ < end_ && *p_ == ']') {
        if (indexing_ && AtEntries()) indexer_.ListEnd();
        ++p_;
        Close();
        return Step::Complete;
      }
      *slot = NextElement();
      return Step::Inside;
    case '"':
      return ReadString(*slot) ? Step::Complete : Step::Fail;
    case 'n':
      if (!SkipLiteral("null")) return Step::Fail;
      Cleared(*slot);
      return Step::Complete;
    case 't':
    case 'f':
      Fits(*slot, false, "boolean");
      return SkipLiteral(*p_ == 't' ? "true" : "false") ? Step::Complete
                                                        : Step::Fail;
    default:
      if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) {
        Unexpected("a value");
        return Step::Fail;
      }
      Fits(*slot, false, "number");
      return SkipNumber() ? Step::Complete : Step::Fail;
  }
}

Checker::Step Checker::FinishValue(Kind* slot) {
  for (;;) {
    if (indexing_ && AtEntries()) indexer_.EntryEnd(p_, Offset(p_));
    SkipSpace();
    if (depth_ == 0) {
      if (p_ == end_) return Step::Complete;
      Unexpected("end of input");
      return Step::Fail;
    }
    bool in_array = InArray();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      if (in_array) {
        *slot = NextElement();
        return Step::Inside;
      }
      SkipSpace();
      return ReadKey(slot, "a string key") ? Step::Inside : Step::Fail;
    }
    if (p_ < end_ && *p_ == (in_array ? ']' : '}')) {
      if (indexing_ && AtEntries()) indexer_.ListEnd();
      ++p_;
      Close();
      continue;
    }
    Unexpected(in_array ? "',' or ']'" : "',' or '}'");
    return Step::Fail;
  }
}

bool Checker::Parse() {
  Kind slot = kTopLevel;
  for (;;) {
    // A value for `slot` starts at p_.
    SkipSpace();
    if (p_ == end_) return Unexpected("a value");
    if (entry_pending_) {
      entry_pending_ = false;
      if (indexing_) indexer_.EntryStart(p_, Offset(p_));
    }
    Step step = StartValue(&slot);
    // A value that is complete closes the containers it completes, up to
    // the next value or the end of the input.
    if (step == Step::Complete) step = FinishValue(&slot);
    if (step == Step::Fail) return false;
    if (step == Step::Complete) return true;
  }
}

/// The pieces of a content held in memory.
struct PieceList : PieceSource {
  explicit PieceList(const std::vector<std::string_view>& pieces)
      : pieces_(pieces) {}
  bool Next(std::string_view* piece, std::string*) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    *piece = next_ < pieces_.size() ? pieces_[next_++] : std::string_view();
    return true;
  }

 private:
  const std::vector<std::string_view>& pieces_;
  size_t next_ = 0;
};

}  // namespace

CheckResult CheckStore(PieceSource* source, const CheckOptions& options,
                       StoreIndex* index, std::string* err) {
  Checker checker(source, options, index, err);
  return checker.Check();
}

CheckResult CheckStorePieces(const std::vector<std::string_view>& pieces,
                             const CheckOptions& options, StoreIndex* index,
                             std::string* err) {
  PieceList source(pieces);
  return CheckStore(&source, options, index, err);
}

}  // namespace certlift
