// JSON Schema (draft 2020-12) of the records that field tables describe
// (json/fields.h). Types come from the members themselves, so the schema
// follows the reader; what a type cannot say (descriptions, patterns, the
// members a valid record must have) comes from a note declared next to each
// field table and found the same way:
//
//   RecordNote SchemaNotesOf(const R*) {
//     static constexpr FieldNote kFields[] = {{.key = "id", .description = "...", .required = true}};
//     return {.name = "R", .description = "...", .fields = kFields};
//   }
//
// Member types map as std::string -> string, bool -> boolean, int64_t ->
// integer within 64 bits, Value -> any value, std::vector<T> -> array of T, std::optional<T>
// -> T, std::map<std::string, T> -> object of T, and a record -> a "$ref" to
// its object schema under "$defs" (so recursive records work).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "json/fields.h"
#include "json/value.h"

namespace norvane::json {

// What a schema says of one member beyond its type.
struct FieldNote {
  std::string_view key;          // the member's key in the field table
  std::string_view description;  // shown by editors; empty: none
  // The member must be present and not empty: text at least one character,
  // a list at least one entry (what the reader's "empty" means).
  bool required = false;
  std::string_view pattern;                   // text: a pattern (ECMA 262) the value matches
  std::span<const std::string_view> choices;  // text: the only values allowed
};

// What a schema says of a record: its name under "$defs", a description and
// notes on some of its members.
struct RecordNote {
  std::string_view name;
  std::string_view description;
  std::span<const FieldNote> fields;
};

// A record with a field table and schema notes.
template <typename T>
concept DescribedRecord = Record<T> && requires { SchemaNotesOf(static_cast<const T*>(nullptr)); };

// Selects the schema of a member type by overload.
template <typename T>
struct Type {};

class SchemaBuilder;

// A text value (a bare string literal would make a bool).
inline Value Text(std::string_view s) { return Value{std::string(s)}; }

// {"type": <name>}.
inline Value Typed(std::string_view name) { return Value{Object{{"type", Text(name)}}}; }

inline Value SchemaOf(SchemaBuilder&, Type<std::string>) { return Typed("string"); }
inline Value SchemaOf(SchemaBuilder&, Type<bool>) { return Typed("boolean"); }
// Bounded as the reader is: a literal outside 64 bits is refused.
inline Value SchemaOf(SchemaBuilder&, Type<int64_t>) {
  return Value{Object{{"type", Text("integer")},
                      {"minimum", Value{ExactInteger{INT64_MIN}}},
                      {"maximum", Value{ExactInteger{INT64_MAX}}}}};
}
inline Value SchemaOf(SchemaBuilder&, Type<Value>) { return Value{Object{}}; }  // any JSON value
template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::vector<T>>);
template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::optional<T>>);
template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::map<std::string, T>>);
template <DescribedRecord T>
Value SchemaOf(SchemaBuilder& b, Type<T>);

// Walks field tables into schemas, keeping each record's object schema once
// under its note's name.
class SchemaBuilder {
 public:
  // The schema of a member of type T.
  template <typename T>
  Value Of() {
    return SchemaOf(*this, Type<T>{});
  }

  // The object schema of record T: its members' schemas with their notes
  // applied, and the required ones listed.
  template <DescribedRecord T>
  Object RecordObject();

  // A "$ref" to record T's object schema, which joins the definitions the
  // first time.
  template <DescribedRecord T>
  Value Ref();

  // The record schemas referred to so far, by name.
  const Object& definitions() const { return defs_; }

  // The first fault in the notes: one naming no member of its record, or two
  // records under one name.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  void Fail(std::string message) {
    if (!error_) error_ = base::Error(std::move(message));
  }

  Object defs_;
  std::map<std::string, const void*, std::less<>> owners_;  // which record holds each name
  std::optional<base::Error> error_;
};

namespace detail {

template <typename F>
struct MemberType;
template <typename T, typename M>
struct MemberType<Field<T, M>> {
  using type = M;
};

// The member's "type" keyword, or "" for a reference or any value.
inline std::string_view TypeName(const Object& schema) {
  auto it = schema.find("type");
  if (it == schema.end()) return {};
  const auto* name = std::get_if<std::string>(&it->second.v);
  return name != nullptr ? std::string_view(*name) : std::string_view();
}

// Adds a member's note to its schema; a required member joins `required`.
inline void ApplyNote(Object& schema, const FieldNote& note, Array& required) {
  if (!note.description.empty()) schema["description"] = Text(note.description);
  if (!note.pattern.empty()) schema["pattern"] = Text(note.pattern);
  if (!note.choices.empty()) {
    Array choices;
    for (std::string_view c : note.choices) choices.push_back(Text(c));
    schema["enum"] = Value{std::move(choices)};
  }
  if (!note.required) return;
  required.push_back(Text(note.key));
  // The reader turns a missing member into an empty one, so a member that
  // must be there must also be non-empty (a pattern or choices already say so).
  if (TypeName(schema) == "string" && note.pattern.empty() && note.choices.empty()) {
    schema["minLength"] = Value{1.0};
  }
  if (TypeName(schema) == "array") schema["minItems"] = Value{1.0};
}

// Gives every record type one address, to tell records with equal names apart.
template <typename T>
inline constexpr char kTypeTag = 0;

}  // namespace detail

template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::vector<T>>) {
  Value schema = Typed("array");
  std::get<Object>(schema.v)["items"] = b.Of<T>();
  return schema;
}

template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::optional<T>>) {
  return b.Of<T>();
}

template <typename T>
Value SchemaOf(SchemaBuilder& b, Type<std::map<std::string, T>>) {
  Object schema{{"type", Text("object")}};
  Value values = b.Of<T>();
  // A map of any values says nothing about them.
  if (!std::get<Object>(values.v).empty()) schema["additionalProperties"] = std::move(values);
  return Value{std::move(schema)};
}

template <DescribedRecord T>
Value SchemaOf(SchemaBuilder& b, Type<T>) {
  return b.Ref<T>();
}

template <DescribedRecord T>
Object SchemaBuilder::RecordObject() {
  const RecordNote note = SchemaNotesOf(static_cast<const T*>(nullptr));
  Object properties;
  Array required;
  std::vector<bool> used(note.fields.size());
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using M = typename detail::MemberType<std::remove_cvref_t<decltype(f)>>::type;
          Value schema = Of<M>();
          for (size_t i = 0; i < note.fields.size(); ++i) {
            if (note.fields[i].key != f.key) continue;
            used[i] = true;
            detail::ApplyNote(std::get<Object>(schema.v), note.fields[i], required);
          }
          properties[std::string(f.key)] = std::move(schema);
        };
        (one(field), ...);
      },
      FieldsOf(static_cast<const T*>(nullptr)));
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) Fail(fmt::format("schema note \"{}\" names no member of {}", note.fields[i].key, note.name));
  }
  Object schema{{"type", Text("object")}, {"properties", Value{std::move(properties)}}};
  if (!note.description.empty()) schema["description"] = Text(note.description);
  if (!required.empty()) schema["required"] = Value{std::move(required)};
  return schema;
}

template <DescribedRecord T>
Value SchemaBuilder::Ref() {
  const std::string name(SchemaNotesOf(static_cast<const T*>(nullptr)).name);
  // The name is taken before the record is walked, so a record that holds
  // itself gets a reference there instead of an endless walk.
  auto [owner, added] = owners_.emplace(name, &detail::kTypeTag<T>);
  if (owner->second != &detail::kTypeTag<T>) Fail(fmt::format("two records are named \"{}\" in the schema", name));
  if (added) defs_[name] = Value{RecordObject<T>()};
  return Value{Object{{"$ref", Text("#/$defs/" + name)}}};
}

// The schema document of record T: T's object schema at the top, beside the
// members of `head` ("$schema", "$id", "title", ...), with every record it
// reaches under "$defs". Errors as SchemaBuilder::error().
template <DescribedRecord T>
base::Result<Value> SchemaDocument(Object head) {
  SchemaBuilder b;
  Object doc = b.RecordObject<T>();
  for (auto& [key, value] : head) doc[key] = std::move(value);
  if (!b.definitions().empty()) doc["$defs"] = Value{b.definitions()};
  if (b.error()) return base::Unexpected(*b.error());
  return Value{std::move(doc)};
}

}  // namespace norvane::json
