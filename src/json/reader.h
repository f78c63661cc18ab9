// Reading JSON (json/value.h says how it behaves): a whole document is
// checked first, then decoded into the generic form (Parse) or, through the
// field tables of json/fields.h, into typed records (Decoder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace norvane::json {

// Deepest nesting of objects and arrays a document may have.
inline constexpr int kMaxDepth = 1000;

// One event of a checked document, in document order.
enum class Kind { kBeginObject, kEndObject, kBeginArray, kEndArray, kKey, kString, kNumber, kTrue, kFalse, kNull };

// A key or string carries its decoded text; a number its literal as written.
struct Token {
  Kind kind;
  std::string text;
};

// Checks a whole document and returns its events. Errors describe the first
// problem, e.g. "unexpected end of JSON input" or "invalid character 'x'
// looking for beginning of value at line 1, column 3".
base::Result<std::vector<Token>> Tokenize(std::string_view text);

// Parses a document into the generic form. Errors as Tokenize, plus
// "json: cannot unmarshal number 1e400 into value of type float64".
base::Result<Value> Parse(std::string_view text);

// The index of the field that `key` selects: the exact match, else the first
// match ignoring case (Unicode simple folding, as in Go); -1 for none.
int MatchField(std::string_view key, std::span<const std::string_view> names);

// Decodes tokens into typed records, member by member in document order.
// Like Go's decoder it records the first type error and keeps going, so a
// later syntax-free document yields exactly one, well-placed error.
class Decoder {
 public:
  explicit Decoder(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The kind of the next value.
  Kind Peek() const { return tokens_[pos_].kind; }

  // Consumes a null and returns true, or returns false and consumes nothing.
  bool TakeNull();

  // Consumes one value whatever it is.
  void Skip();

  // Scalars. Null leaves `out` unchanged; a wrong type records an error.
  void String(std::string& out);
  void Bool(bool& out);
  void Int64(int64_t& out);

  // Any value in the generic form; numbers must fit a double.
  void Any(Value& out);

  // An object: calls `member(key)` for each member in document order; the
  // callback consumes the value (Skip for unknown keys). `type` names the
  // expected type in errors. Null is the caller's business (see TakeNull).
  template <typename F>
  void Object(std::string_view type, F&& member) {
    if (Peek() != Kind::kBeginObject) return Mismatch(type);
    ++pos_;
    while (tokens_[pos_].kind == Kind::kKey) {
      std::string key = std::move(tokens_[pos_].text);
      ++pos_;
      path_.push_back({key, -1});
      member(std::string_view(key));
      path_.pop_back();
    }
    ++pos_;  // kEndObject
  }

  // An array: calls `element(index)` for each element; the callback consumes it.
  template <typename F>
  void Array(std::string_view type, F&& element) {
    if (Peek() != Kind::kBeginArray) return Mismatch(type);
    ++pos_;
    for (int64_t i = 0; tokens_[pos_].kind != Kind::kEndArray; ++i) {
      path_.push_back({{}, i});
      element(static_cast<size_t>(i));
      path_.pop_back();
    }
    ++pos_;
  }

  // Records "json: cannot unmarshal <kind> into field <path> of type <type>"
  // (the first such error wins) and skips the value.
  void Mismatch(std::string_view type);

  // The first recorded error, if any.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  struct Step {
    std::string key;  // member name, or empty for an array element
    int64_t index;    // element index, or -1 for a member
  };

  std::string PathText() const;
  void Fail(std::string message);

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::vector<Step> path_;
  std::optional<base::Error> error_;
};

}  // namespace norvane::json
