// JSON with the behaviour of Go's encoding/json, which the files we read and
// write were designed around:
//   - reading checks the whole document first (syntax, valid UTF-8, nesting
//     depth), then decodes it in document order: members match fields by
//     exact key, else case-insensitively; unknown members are ignored; a later
//     duplicate wins; a value of the wrong JSON type is an error;
//   - the generic form (Value) keeps numbers as doubles and objects sorted;
//   - writing sorts object keys, prints the shortest round-trip numbers and
//     escapes <, >, &, U+2028 and U+2029.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace norvane::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// A whole number written with all its digits, where a double would round
// (2^63 - 1 becomes 9223372036854775807, not 9223372036854776000). Only
// writers see one: reading keeps numbers as doubles.
struct ExactInteger {
  int64_t n = 0;
};

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object, ExactInteger> v = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
};

}  // namespace norvane::json
