// Typed records read from and written to JSON through one field table per
// record, with the rules of json/reader.h: members match fields by exact key,
// else ignoring case; unknown members are ignored; a later duplicate wins;
// a value of the wrong JSON type is an error naming its path.
//
// A record type R is described by a function found by argument-dependent
// lookup, declared in R's own namespace:
//
//   auto FieldsOf(const R*) { return std::tuple{F("id", &R::ID), F("tags", &R::Tags, kOmit)}; }
//
// Member types: std::string, bool, int64_t, Value, other records, and
// std::vector, std::optional and std::map<std::string, …> of those.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace norvane::json {

// How the compact form treats a member: always written, or left out when
// empty (empty text, no entries, false, 0, absent).
enum class Omit { kNever, kWhenEmpty };

inline constexpr Omit kOmit = Omit::kWhenEmpty;

// One member of a record: its key and where it lives.
template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  Omit omit;
};

// A field table entry: F("key", &Record::Member) or with kOmit.
template <typename T, typename M>
constexpr Field<T, M> F(std::string_view key, M T::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// A type with a field table.
template <typename T>
concept Record = requires { FieldsOf(static_cast<const T*>(nullptr)); };

// ---------------------------------------------------------------- decoding
//
// Values decode into the storage they already have, as Go's decoder does:
// null leaves scalars and records alone and empties lists, maps and optional
// records; a repeated member decodes again over the earlier value.

inline void DecodeValue(Decoder& d, std::string& v) { d.String(v); }
inline void DecodeValue(Decoder& d, bool& v) { d.Bool(v); }
inline void DecodeValue(Decoder& d, int64_t& v) { d.Int64(v); }
inline void DecodeValue(Decoder& d, Value& v) { d.Any(v); }
template <Record T>
void DecodeValue(Decoder& d, T& rec);
template <typename T>
void DecodeValue(Decoder& d, std::vector<T>& v);
template <typename T>
void DecodeValue(Decoder& d, std::optional<T>& v);
template <typename T>
void DecodeValue(Decoder& d, std::map<std::string, T>& v);

namespace detail {

template <typename T, typename Tuple, size_t... I>
void DecodeField(Decoder& d, T& rec, const Tuple& fields, int which, std::index_sequence<I...>) {
  ((static_cast<int>(I) == which ? DecodeValue(d, rec.*(std::get<I>(fields).member)) : void()), ...);
}

// The members of an object into `rec`; `type` names the record in a type error.
template <Record T>
void DecodeMembers(Decoder& d, T& rec, std::string_view type) {
  // Static tables keep the frames small: records may nest deeply.
  static const auto fields = FieldsOf(static_cast<const T*>(nullptr));
  constexpr size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static const auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, fields);
  d.Object(type, [&](std::string_view key) {
    int which = MatchField(key, names);
    if (which < 0) return d.Skip();
    DecodeField(d, rec, fields, which, std::make_index_sequence<kCount>());
  });
}

}  // namespace detail

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The type a mismatch names for a value meant for T.
template <typename T>
std::string_view TypeWord() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsOptional<T>::value) {
    return TypeWord<typename T::value_type>();
  } else {
    return "object";
  }
}

// True (after the mismatch) when the next value, a list element or a map
// value meant for T, is null. A null member reads as a missing one, but an
// element is no member: it would stand for an entry that is none. Where any
// value goes (T is Value), null is one.
template <typename T>
bool RefusedNull(Decoder& d) {
  if constexpr (std::is_same_v<T, Value>) {
    return false;
  } else {
    if (d.Peek() != Kind::kNull) return false;
    d.Mismatch(TypeWord<T>());
    return true;
  }
}

}  // namespace detail

template <Record T>
void DecodeValue(Decoder& d, T& rec) {
  if (d.TakeNull()) return;
  detail::DecodeMembers(d, rec, "object");
}

template <typename T>
void DecodeValue(Decoder& d, std::vector<T>& v) {
  if (d.TakeNull()) return v.clear();
  if (d.Peek() != Kind::kBeginArray) return d.Mismatch("array");
  size_t n = 0;
  d.Array("array", [&](size_t i) {
    if (detail::RefusedNull<T>(d)) return;
    if (i >= v.size()) v.emplace_back();
    DecodeValue(d, v[i]);
    n = i + 1;
  });
  v.resize(n);
}

template <typename T>
void DecodeValue(Decoder& d, std::optional<T>& v) {
  if (d.TakeNull()) return v.reset();
  if (!v) v.emplace();
  DecodeValue(d, *v);
}

template <typename T>
void DecodeValue(Decoder& d, std::map<std::string, T>& v) {
  if (d.TakeNull()) return v.clear();
  d.Object("object", [&](std::string_view key) {
    if (detail::RefusedNull<T>(d)) return;
    T value{};
    DecodeValue(d, value);
    v[std::string(key)] = std::move(value);
  });
}

// Reads a whole document into a new T; a top-level null leaves it empty.
// `type` names the record in a top-level type error ("json: cannot unmarshal
// array into value of type <type>"). Errors as Tokenize and Decoder.
template <Record T>
base::Result<T> DecodeRecord(std::string_view text, std::string_view type = "object") {
  auto tokens = Tokenize(text);
  if (!tokens) return base::Unexpected(tokens.error());
  Decoder d(std::move(*tokens));
  T rec{};
  if (!d.TakeNull()) detail::DecodeMembers(d, rec, type);
  if (d.error()) return base::Unexpected(*d.error());
  return rec;
}

// ---------------------------------------------------------------- compact form

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(const Value& v) { return v.is_null(); }
template <typename T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <typename K, typename T>
bool IsEmpty(const std::map<K, T>& v) { return v.empty(); }
template <typename T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <Record T>
bool IsEmpty(const T&) { return false; }  // records are always written

inline void EncodeValue(std::string& out, const std::string& v) { AppendString(out, v); }
inline void EncodeValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void EncodeValue(std::string& out, int64_t v) { out += std::to_string(v); }
inline void EncodeValue(std::string& out, const Value& v) {
  // Values come from the reader, which never yields NaN or infinities.
  std::string part;
  if (AppendCompact(part, v)) {
    out += part;
  } else {
    out += "null";
  }
}
template <Record T>
void EncodeValue(std::string& out, const T& rec);
template <typename T>
void EncodeValue(std::string& out, const std::vector<T>& v);
template <typename T>
void EncodeValue(std::string& out, const std::optional<T>& v);
template <typename T>
void EncodeValue(std::string& out, const std::map<std::string, T>& v);

template <Record T>
void EncodeValue(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = rec.*(field.member);
          if (field.omit == Omit::kWhenEmpty && IsEmpty(value)) return;
          if (!first) out += ',';
          first = false;
          AppendString(out, field.key);
          out += ':';
          EncodeValue(out, value);
        };
        (one(f), ...);
      },
      FieldsOf(static_cast<const T*>(nullptr)));
  out += '}';
}

template <typename T>
void EncodeValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    EncodeValue(out, v[i]);
  }
  out += ']';
}

template <typename T>
void EncodeValue(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else {
    EncodeValue(out, *v);
  }
}

template <typename T>
void EncodeValue(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    EncodeValue(out, value);
  }
  out += '}';
}

// The compact one-line form of a record: members in table order, the kOmit
// ones left out when empty.
template <Record T>
std::string Compact(const T& rec) {
  std::string out;
  EncodeValue(out, rec);
  return out;
}

}  // namespace norvane::json
