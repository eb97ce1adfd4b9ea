// The store's schema as the checking pass walks it: for each record, its
// fields, their keys and what kind of value each holds, made at compile
// time from the records' own schemas (acme.h).
#ifndef CERTLIFT_STORE_STORE_SCHEMA_H_
#define CERTLIFT_STORE_STORE_SCHEMA_H_

#include <stdint.h>

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/acme.h"

namespace certlift {

/// What a JSON value stands for, as the schema says.
enum class Shape : uint8_t { Skip, Text, TextList, RecordList, Record };

struct RecordInfo;

struct Kind {
  Shape shape = Shape::Skip;
  /// The name of an entry the value holds (a list: its elements).
  NameRole role = NameRole::None;
  /// Of a record, or of a list's elements.
  const RecordInfo* record = nullptr;
};

/// A field as the checking pass sees it.
struct FieldInfo {
  const char* name;
  Kind kind;
};

/// A record as the checking pass sees it: its fields and their keys, and
/// what a value that replaces it drops.
struct RecordInfo {
  std::span<const FieldInfo> fields;
  std::span<const std::string_view> keys;
  /// It holds a list of records (the entries), at any depth.
  bool holds_list;
  /// It holds an entry's names, at any depth.
  bool holds_names;
};

/// The kind of a field's value of type V: a record's, by default.
template <class V>
struct KindOf;

template <class R, class V>
constexpr FieldInfo InfoOf(Field<R, V> f) {
  return {f.name, KindOf<V>::Of(f.role)};
}

template <class R>
struct RecordTable {
  static constexpr auto fields = std::apply(
      [](auto... f) {
        return std::array<FieldInfo, sizeof...(f)>{InfoOf(f)...};
      },
      Schema<R>::fields);
  static constexpr bool HoldsList() {
    for (const FieldInfo& f : fields)
      if (f.kind.shape == Shape::RecordList ||
          (f.kind.record && f.kind.record->holds_list))
        return true;
    return false;
  }
  static constexpr bool HoldsNames() {
    for (const FieldInfo& f : fields)
      if (f.kind.role != NameRole::None ||
          (f.kind.record && f.kind.record->holds_names))
        return true;
    return false;
  }
  static constexpr RecordInfo info{fields, kFieldKeys<R>, HoldsList(),
                                   HoldsNames()};
};

template <class V>
struct KindOf {
  static constexpr Kind Of(NameRole role) {
    return {Shape::Record, role, &RecordTable<V>::info};
  }
};
template <>
struct KindOf<TextView> {
  static constexpr Kind Of(NameRole role) { return {Shape::Text, role}; }
};
template <>
struct KindOf<std::vector<TextView>> {
  static constexpr Kind Of(NameRole role) { return {Shape::TextList, role}; }
};
template <class R>
struct KindOf<std::vector<R>> {
  static constexpr Kind Of(NameRole role) {
    return {Shape::RecordList, role, &RecordTable<R>::info};
  }
};

/// The kind of the whole store.
constexpr Kind kTopLevel = KindOf<ACME>::Of(NameRole::None);

inline bool IsList(Kind kind) {
  return kind.shape == Shape::TextList || kind.shape == Shape::RecordList;
}

inline const char* Expected(Kind kind) {
  if (kind.shape == Shape::Text) return "text";
  return IsList(kind) ? "a list" : "a record";
}

}  // namespace certlift

#endif  // CERTLIFT_STORE_STORE_SCHEMA_H_
