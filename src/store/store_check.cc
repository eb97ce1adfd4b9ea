// The checking pass runs without recursion: open objects and arrays are
// kept on an explicit stack, one bit per level for the skipped ones and a
// frame per level for the few that stand for a record or a list. The bytes
// come in windows: the pieces of the source, and a small stitch buffer
// wherever an escape or a UTF-8 sequence straddles two pieces.

#include "store/store_check.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/aligned_buffer.h"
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

/// An open level that stands for a record or a list.
struct Frame {
  Kind kind;
  const char* member;  // records: the field being read
  size_t count;        // lists: elements so far
  /// Open where the part began: its count goes on from the part before.
  bool carried;
};

/// Where the pass stands at the start of a value, between two parts of the
/// store: all that the bytes before leave open and the bytes after depend
/// on, save the counts of the lists, which only a failure's path names.
struct OpenState {
  int depth = 0;
  uint64_t nesting[(kMaxDepth + 63) / 64] = {};
  int typed = 0;
  Frame frames[kMaxTyped] = {};
  /// What the value that starts is for.
  Kind slot = kTopLevel;
  /// The value is an entry of the list.
  bool entry_pending = false;
};

bool SameKind(Kind a, Kind b) {
  return a.shape == b.shape && a.role == b.role && a.record == b.record;
}

/// Whether a part that starts in `b` goes on exactly as after `a`.
bool SameOpenState(const OpenState& a, const OpenState& b) {
  if (a.depth != b.depth || a.typed != b.typed ||
      a.entry_pending != b.entry_pending || !SameKind(a.slot, b.slot))
    return false;
  for (int i = 0; i < a.depth; ++i) {
    uint64_t bit = uint64_t{1} << (i % 64);
    if ((a.nesting[i / 64] & bit) != (b.nesting[i / 64] & bit)) return false;
  }
  for (int i = 0; i < a.typed; ++i)
    if (!SameKind(a.frames[i].kind, b.frames[i].kind) ||
        a.frames[i].member != b.frames[i].member)
      return false;
  return true;
}

/// The first value of the wrong kind: enough to name it once the counts of
/// the lists open before its part are known.
struct Misfit {
  uint64_t offset = 0;
  Frame frames[kMaxTyped];
  int typed = 0;
  Kind slot;
  const char* found = nullptr;
};

/// The text of `m`; each list open where its part began counts the
/// elements before the part from `before` (the counts there, in frames
/// of the same depth), less those of `since` (the counts the part began
/// with).
std::string MisfitText(const Misfit& m, const Frame* before,
                       const Frame* since) {
  std::string path;
  for (int i = 0; i < m.typed; ++i) {
    const Frame& f = m.frames[i];
    if (IsList(f.kind)) {
      size_t count = f.count;
      if (f.carried && before) count += before[i].count - since[i].count;
      path += '[';
      path += std::to_string(count - 1);
      path += ']';
    } else {
      if (!path.empty()) path += ".";
      path += f.member;
    }
  }
  if (path.empty()) path = "the top level";
  return "type mismatch at byte " + std::to_string(m.offset) + ": " + path +
         " expects " + Expected(m.slot) + ", found " + m.found;
}

/// A source that ends its pieces at a cut, where the pass may stop at the
/// start of a value, until told to read on.
struct CutSource : PieceSource {
  /// Whether the last empty piece was the cut, not the end.
  virtual bool AtCut() const = 0;
  /// Reads on past the cut.
  virtual void ReadOn() = 0;
};

/// Told by the pass of the first entries of the list it meets.
struct EntryWatch {
  virtual ~EntryWatch() = default;
  /// An entry starts at `at`, `offset` bytes into the store, in `state`;
  /// `line` holds the bytes from the raw line break before it (included)
  /// up to it, or is empty. Returns whether more entries are wanted.
  virtual bool Entry(const OpenState& state, const char* at, uint64_t offset,
                     std::string_view line) = 0;
};

/// How far a run of the pass got.
enum class RunEnd { Done, Paused };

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

  /// Takes up the store at `offset`, where a value starts in `state`.
  Checker(PieceSource* source, const CheckOptions& options, StoreIndex* index,
          std::string* err, const OpenState& state, uint64_t offset)
      : Checker(source, options, index, err) {
    win_base_ = offset;
    depth_ = state.depth;
    memcpy(nesting_, state.nesting, sizeof(nesting_));
    typed_ = state.typed;
    for (int i = 0; i < typed_; ++i) {
      frames_[i] = state.frames[i];
      frames_[i].carried = true;
    }
    slot_ = state.slot;
    entry_pending_ = state.entry_pending;
  }

  /// With `cut`, the run may pause where its pieces stop at the cut and a
  /// value starts; it reads on past the cut anywhere else.
  void StopAt(CutSource* cut) { cut_ = cut; }
  /// Tells `watch` of the entries as they start, until it wants no more.
  void Watch(EntryWatch* watch) { watch_ = watch; }

  /// Checks the bytes up to their end, or up to a pause at the cut, after
  /// which it may be called again to go on.
  RunEnd Run() {
    done_ = Parse();
    if (paused_) {
      paused_ = false;
      return RunEnd::Paused;
    }
    return RunEnd::Done;
  }

  /// Where the pass stands at a pause.
  OpenState State() const {
    OpenState state;
    state.depth = depth_;
    memcpy(state.nesting, nesting_, sizeof(nesting_));
    state.typed = typed_;
    for (int i = 0; i < typed_; ++i) state.frames[i] = frames_[i];
    state.slot = slot_;
    state.entry_pending = entry_pending_;
    return state;
  }

  /// How the run that is done ended, the first misfit named with the
  /// counts that `before` and `since` give (MisfitText).
  CheckResult Result(const Frame* before = nullptr,
                     const Frame* since = nullptr) {
    if (read_failed_) {
      *err_ = read_err_;
      return CheckResult::Unreadable;
    }
    if (!done_) return CheckResult::Invalid;
    if (mismatch_) {
      *err_ = MisfitText(misfit_, before, since);
      return CheckResult::Invalid;
    }
    return CheckResult::Valid;
  }

  /// Whether the run read its bytes to the end without a failure of
  /// syntax or of the source.
  bool Parsed() const { return done_; }
  /// The first misfit, if any.
  const Misfit* FirstMisfit() const { return mismatch_ ? &misfit_ : nullptr; }
  /// Whether the list of entries was emptied or replaced on the way.
  bool ListReset() const { return list_reset_; }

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
    for (;;) {
      if (!source_->Next(&piece, &read_err_)) {
        read_failed_ = true;
        eof_ = true;
        return false;
      }
      if (!piece.empty() || !cut_ || !cut_->AtCut()) break;
      if (pause_ok_) {
        paused_ = true;
        return false;
      }
      cut_->ReadOn();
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

  /// SkipSpace where a value may start: the one place the run pauses at
  /// the cut.
  void SkipSpaceBeforeValue() {
    for (;;) {
      while (p_ < end_ && IsSpace(*p_)) ++p_;
      if (p_ < end_) return;
      pause_ok_ = cut_ != nullptr;
      bool more = More();
      pause_ok_ = false;
      if (!more) return;
    }
  }

  /// Tells watch_ of the entry that starts at p_.
  void TellEntry();

  /// Sets the syntax failure for the byte at p_ (or the end of input).
  bool Unexpected(const char* expected);

  /// Notes a value of JSON kind `found` for `slot` unless it fits; only the
  /// first misfit is kept. Returns whether the value fills `slot`.
  bool Fits(Kind slot, bool fits, const char* found) {
    if (fits || slot.shape == Shape::Skip) return fits;
    return NoteMisfit(slot, found);
  }
  /// Notes the misfit of a value of JSON kind `found` for `slot`; false.
  bool NoteMisfit(Kind slot, const char* found);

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
  CutSource* cut_ = nullptr;
  EntryWatch* watch_ = nullptr;
  // Set only while the pass looks for the next value, where it may pause.
  bool pause_ok_ = false;
  bool paused_ = false;
  bool done_ = false;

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
  int typed_ = 0;
  Frame frames_[kMaxTyped];
  /// What the next value is for.
  Kind slot_ = kTopLevel;

  bool mismatch_ = false;
  Misfit misfit_;
  bool list_reset_ = false;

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

bool Checker::NoteMisfit(Kind slot, const char* found) {
  if (mismatch_) return false;
  mismatch_ = true;
  misfit_.offset = Offset(p_);
  misfit_.typed = typed_;
  for (int i = 0; i < typed_; ++i) misfit_.frames[i] = frames_[i];
  misfit_.slot = slot;
  misfit_.found = found;
  return false;
}

void Checker::Cleared(Kind slot) {
  EntryMatch* names = indexer_.Names();
  switch (slot.shape) {
    case Shape::Record:
      if (slot.record->holds_list) {
        list_reset_ = true;
        if (indexing_) indexer_.Reset();
      } else if (slot.record->holds_names) {
        names->Clear();
      }
      break;
    case Shape::RecordList:
      list_reset_ = true;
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
    frames_[depth_] = {slot, nullptr, 0, false};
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

void Checker::TellEntry() {
  const char* line = p_;
  while (line > win_begin_ && (line[-1] == ' ' || line[-1] == '\t')) --line;
  bool broken = line > win_begin_ && line[-1] == '\n';
  if (!watch_->Entry(State(), p_, Offset(p_),
                     broken ? std::string_view(line - 1, p_ - line + 1)
                            : std::string_view()))
    watch_ = nullptr;
}

bool Checker::Parse() {
  for (;;) {
    // A value for slot_ starts at p_.
    SkipSpaceBeforeValue();
    if (p_ == end_) return paused_ || Unexpected("a value");
    if (entry_pending_) {
      if (watch_) TellEntry();
      entry_pending_ = false;
      if (indexing_) indexer_.EntryStart(p_, Offset(p_));
    }
    Step step = StartValue(&slot_);
    // A value that is complete closes the containers it completes, up to
    // the next value or the end of the input.
    if (step == Step::Complete) step = FinishValue(&slot_);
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

/// What the two parts of a store share: where the second begins, which
/// its own thread finds and tells, and what its check found, which that
/// thread leaves here before it ends.
struct Parts {
  static constexpr uint64_t kNoCut = UINT64_MAX;

  StoreFile* file;
  uint64_t size;
  CheckOptions options;
  size_t piece_size;
  /// The second part starts at the first line after this that starts as
  /// the list's first entry does; or here, when `forced`.
  uint64_t middle;
  bool forced;

  std::mutex mutex;
  std::condition_variable told;
  bool published = false;  // guarded by `mutex`
  uint64_t cut = kNoCut;   // guarded by `mutex`
  std::atomic<bool> cancel{false};
  std::thread second;

  /// Where the second part starts, as the first entry left the pass.
  OpenState start;
  StoreIndex index;
  std::string err;
  CheckResult result = CheckResult::Valid;
  bool done = false;
  bool has_misfit = false;
  Misfit misfit;
  bool reset = false;
  bool out_of_memory = false;

  ~Parts() {
    if (second.joinable()) {
      cancel = true;
      second.join();
    }
  }

  void Publish(uint64_t at) {
    std::lock_guard<std::mutex> hold(mutex);
    published = true;
    cut = at;
    told.notify_all();
  }
  /// The cut, once the second part's thread has told it.
  uint64_t Cut() {
    std::unique_lock<std::mutex> hold(mutex);
    told.wait(hold, [this] { return published; });
    return cut;
  }
};

/// The first part's bytes, read in turn on the pass's own thread; pieces
/// stop at the cut once the second part's thread has found one.
class FirstPart : public CutSource {
 public:
  FirstPart(Parts* parts) : parts_(parts), buffer_(parts->piece_size) {}

  bool Next(std::string_view* piece, std::string* err) override {
    size_t want = buffer_.size();
    at_cut_ = false;
    if (launched_ && !read_on_ && offset_ + want > parts_->middle) {
      uint64_t cut = parts_->Cut();
      if (cut != Parts::kNoCut) {
        if (offset_ >= cut) {
          at_cut_ = true;
          *piece = {};
          return true;
        }
        want = static_cast<size_t>(std::min<uint64_t>(want, cut - offset_));
      }
    }
    size_t got = 0;
    if (!parts_->file->ReadAt(offset_, buffer_.data(), want, &got, err))
      return false;
    offset_ += got;
    *piece = std::string_view(buffer_.data(), got);
    return true;
  }
  bool AtCut() const override { return at_cut_; }
  void ReadOn() override { read_on_ = true; }

  /// Bytes read so far.
  uint64_t offset() const { return offset_; }
  /// The second part's thread runs: its cut applies.
  void Launched() { launched_ = true; }

 private:
  Parts* parts_;
  AlignedBuffer buffer_;
  uint64_t offset_ = 0;
  bool launched_ = false;
  bool read_on_ = false;
  bool at_cut_ = false;
};

/// The second part's bytes: those of the piece the cut was found in, then
/// the rest, read in turn into the second thread's own buffer.
class SecondPart : public PieceSource {
 public:
  SecondPart(Parts* parts, AlignedBuffer* buffer, std::string_view first,
             uint64_t after)
      : parts_(parts), buffer_(buffer), first_(first), offset_(after) {}

  bool Next(std::string_view* piece, std::string* err) override {
    if (!first_.empty()) {
      *piece = first_;
      first_ = {};
      return true;
    }
    if (parts_->cancel.load(std::memory_order_relaxed)) {
      *err = "the first part ended the pass";
      return false;
    }
    size_t got = 0;
    if (!parts_->file->ReadAt(offset_, buffer_->data(), buffer_->size(), &got,
                              err))
      return false;
    offset_ += got;
    *piece = std::string_view(buffer_->data(), got);
    return true;
  }

 private:
  Parts* parts_;
  AlignedBuffer* buffer_;
  std::string_view first_;
  uint64_t offset_;
};

/// The second part's thread: finds the cut, tells it, and checks the bytes
/// from there to the end as if they followed `parts->start`.
void CheckSecondPart(Parts* parts, std::string line) {
  uint64_t cut = Parts::kNoCut;
  try {
    AlignedBuffer buffer(parts->piece_size);
    std::string_view first;
    uint64_t at = parts->middle;
    size_t got = 0;
    std::string err;
    if (parts->forced) {
      if (parts->file->ReadAt(at, buffer.data(), buffer.size(), &got, &err) &&
          got > 0) {
        cut = at;
        first = std::string_view(buffer.data(), got);
      }
    } else {
      // The line is searched for in the few megabytes after the middle;
      // each read takes in the end of the one before, where the line may
      // have begun.
      uint64_t searched = 0;
      while (searched < (uint64_t{4} << 20) && !parts->cancel.load()) {
        if (!parts->file->ReadAt(at, buffer.data(), buffer.size(), &got,
                                 &err) ||
            got < line.size())
          break;
        std::string_view bytes(buffer.data(), got);
        size_t found = bytes.find(line);
        if (found != std::string_view::npos) {
          cut = at + found + line.size() - 1;
          first = bytes.substr(found + line.size() - 1);
          break;
        }
        if (got < buffer.size()) break;
        at += got - (line.size() - 1);
        searched += got;
      }
    }
    parts->Publish(cut);
    if (cut == Parts::kNoCut) return;
    SecondPart source(parts, &buffer, first, cut + first.size());
    Checker checker(&source, parts->options, &parts->index, &parts->err,
                    parts->start, cut);
    checker.Run();
    parts->result = checker.Result();
    parts->done = checker.Parsed();
    if (const Misfit* misfit = checker.FirstMisfit()) {
      parts->has_misfit = true;
      parts->misfit = *misfit;
    }
    parts->reset = checker.ListReset();
  } catch (...) {
    parts->out_of_memory = true;
    if (cut == Parts::kNoCut) parts->Publish(cut);
  }
}

/// Starts the second part once the pass meets the list's first entries.
class Launcher : public EntryWatch {
 public:
  Launcher(Parts* parts, FirstPart* source) : parts_(parts), source_(source) {}

  bool Entry(const OpenState& state, const char* at, uint64_t,
             std::string_view line) override {
    // Too late once the first part's reads went past where the second's
    // may begin.
    if (source_->offset() > parts_->middle) return false;
    std::string pattern;
    if (!parts_->forced) {
      // A line the cut is searched for: one that starts as the entry's.
      if (line.empty()) return true;
      if (line.size() + 1 > parts_->piece_size / 2) return false;
      pattern.assign(line);
      pattern += *at;
    }
    parts_->start = state;
    try {
      parts_->second = std::thread(CheckSecondPart, parts_, std::move(pattern));
    } catch (const std::system_error&) {
      return false;
    }
    source_->Launched();
    return false;
  }

 private:
  Parts* parts_;
  FirstPart* source_;
};

}  // namespace

CheckResult CheckStore(PieceSource* source, const CheckOptions& options,
                       StoreIndex* index, std::string* err) {
  Checker checker(source, options, index, err);
  checker.Run();
  return checker.Result();
}

CheckResult CheckStorePieces(const std::vector<std::string_view>& pieces,
                             const CheckOptions& options, StoreIndex* index,
                             std::string* err) {
  PieceList source(pieces);
  return CheckStore(&source, options, index, err);
}

}  // namespace certlift

namespace certlift {

CheckResult CheckStoreInParts(StoreFile* file, uint64_t size,
                              const CheckOptions& options, StoreIndex* index,
                              std::string* err, const PartsPlan& plan,
                              PartsReport* report) {
  if (report) *report = {};
  Parts parts;
  parts.file = file;
  parts.size = size;
  parts.options = options;
  parts.piece_size = plan.piece_size;
  parts.forced = plan.cut != 0;
  parts.middle = parts.forced ? plan.cut : size / 2;
  FirstPart source(&parts);
  // A second part's blocks could not be told apart from the first's where
  // a block may hold several entries, nor its bytes kept in order.
  bool cut = options.keep == nullptr &&
             (!options.index || !options.filter.empty()) &&
             (parts.forced ? plan.cut < size : size >= 4 * plan.piece_size);
  if (!cut) {
    Checker checker(&source, options, index, err);
    checker.Run();
    return checker.Result();
  }
  Checker checker(&source, options, index, err);
  Launcher launcher(&parts, &source);
  checker.StopAt(&source);
  checker.Watch(&launcher);
  RunEnd end = checker.Run();
  bool merge = false;
  if (end == RunEnd::Paused) {
    OpenState now = checker.State();
    merge = SameOpenState(now, parts.start);
    if (!merge) parts.cancel = true;
    parts.second.join();
    if (merge) {
      if (report) *report = {parts.cut, true};
      if (parts.out_of_memory) throw std::bad_alloc();
      if (parts.reset) {
        index->blocks = std::move(parts.index.blocks);
        index->entries = parts.index.entries;
        index->selected = parts.index.selected;
      } else {
        index->blocks.insert(index->blocks.end(), parts.index.blocks.begin(),
                             parts.index.blocks.end());
        index->entries += parts.index.entries;
        index->selected += parts.index.selected;
      }
      index->listed = index->listed || parts.index.listed;
      if (!parts.done) {
        *err = parts.err;
        return parts.result;
      }
      if (checker.FirstMisfit()) return checker.Result();
      if (parts.has_misfit) {
        *err = MisfitText(parts.misfit, now.frames, parts.start.frames);
        return CheckResult::Invalid;
      }
      return CheckResult::Valid;
    }
    if (report) report->cut = parts.cut;
    source.ReadOn();
    checker.Run();
  } else if (parts.second.joinable()) {
    parts.cancel = true;
    parts.second.join();
    if (report) report->cut = parts.cut;
  }
  return checker.Result();
}

}  // namespace certlift
