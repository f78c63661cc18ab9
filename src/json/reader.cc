#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace norvane::json {

namespace {

// ---------------------------------------------------------------- reading

// A character in an error message: 'x', '\n', '\x00'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  base::Result<std::vector<Token>> Run();

 private:
  enum class Expect { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfterValue };

  bool AtEnd() const { return i_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[i_]); }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // "<what> at line L, column C" for the byte at `at`.
  tl::unexpected<base::Error> ErrorAt(size_t at, std::string_view what) const;
  tl::unexpected<base::Error> BadChar(size_t at, std::string_view context) const {
    return ErrorAt(at, fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(s_[at])), context));
  }
  static tl::unexpected<base::Error> EndOfInput() { return base::Fail("unexpected end of JSON input"); }

  base::Status Scalar(std::vector<Token>& out);
  base::Result<std::string> String();
  base::Status Number(std::string& literal);
  base::Status Literal(std::string_view word);

  std::string_view s_;
  size_t i_ = 0;
};

tl::unexpected<base::Error> Tokenizer::ErrorAt(size_t at, std::string_view what) const {
  size_t line = 1, column = 1;
  for (size_t k = 0; k < at; ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return base::Failf("{} at line {}, column {}", what, line, column);
}

base::Result<std::vector<Token>> Tokenizer::Run() {
  std::vector<Token> out;
  std::vector<bool> in_object;  // the open containers, innermost last
  Expect expect = Expect::kValue;
  for (;;) {
    SkipSpace();
    if (AtEnd()) {
      if (expect == Expect::kAfterValue && in_object.empty()) return out;
      return EndOfInput();
    }
    const size_t at = i_;
    const unsigned char c = Cur();
    switch (expect) {
      case Expect::kValueOrEnd:
        if (c == ']') {
          ++i_;
          out.push_back({Kind::kEndArray, {}});
          in_object.pop_back();
          expect = Expect::kAfterValue;
          break;
        }
        [[fallthrough]];
      case Expect::kValue:
        if (c == '{' || c == '[') {
          if (in_object.size() >= static_cast<size_t>(kMaxDepth)) {
            return ErrorAt(at, fmt::format("exceeded the maximum nesting depth of {}", kMaxDepth));
          }
          ++i_;
          in_object.push_back(c == '{');
          out.push_back({c == '{' ? Kind::kBeginObject : Kind::kBeginArray, {}});
          expect = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
        } else {
          if (auto st = Scalar(out); !st) return base::Unexpected(st.error());
          expect = Expect::kAfterValue;
        }
        break;
      case Expect::kKeyOrEnd:
        if (c == '}') {
          ++i_;
          out.push_back({Kind::kEndObject, {}});
          in_object.pop_back();
          expect = Expect::kAfterValue;
          break;
        }
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') return BadChar(at, "looking for beginning of object key string");
        auto key = String();
        if (!key) return base::Unexpected(key.error());
        out.push_back({Kind::kKey, std::move(*key)});
        SkipSpace();
        if (AtEnd()) return EndOfInput();
        if (Cur() != ':') return BadChar(i_, "after object key");
        ++i_;
        expect = Expect::kValue;
        break;
      }
      case Expect::kAfterValue:
        if (in_object.empty()) return BadChar(at, "after top-level value");
        ++i_;
        if (in_object.back()) {
          if (c == ',') {
            expect = Expect::kKey;
          } else if (c == '}') {
            out.push_back({Kind::kEndObject, {}});
            in_object.pop_back();
          } else {
            return BadChar(at, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            expect = Expect::kValue;
          } else if (c == ']') {
            out.push_back({Kind::kEndArray, {}});
            in_object.pop_back();
          } else {
            return BadChar(at, "after array element");
          }
        }
        break;
    }
  }
}

base::Status Tokenizer::Scalar(std::vector<Token>& out) {
  const unsigned char c = Cur();
  if (c == '"') {
    auto text = String();
    if (!text) return base::Unexpected(text.error());
    out.push_back({Kind::kString, std::move(*text)});
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    std::string literal;
    if (auto st = Number(literal); !st) return st;
    out.push_back({Kind::kNumber, std::move(literal)});
  } else if (c == 't' || c == 'f' || c == 'n') {
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (auto st = Literal(word); !st) return st;
    out.push_back({c == 't' ? Kind::kTrue : c == 'f' ? Kind::kFalse : Kind::kNull, {}});
  } else {
    return BadChar(i_, "looking for beginning of value");
  }
  return {};
}

base::Status Tokenizer::Literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k, ++i_) {
    if (AtEnd()) return EndOfInput();
    if (s_[i_] != word[k]) {
      return BadChar(i_, fmt::format("in literal {} (expecting '{}')", word, word[k]));
    }
  }
  return {};
}

base::Status Tokenizer::Number(std::string& literal) {
  const size_t start = i_;
  auto digit = [&] { return !AtEnd() && Cur() >= '0' && Cur() <= '9'; };
  if (Cur() == '-') {
    ++i_;
    if (AtEnd()) return EndOfInput();
    if (!digit()) return BadChar(i_, "in numeric literal");
  }
  if (Cur() == '0') {
    ++i_;
  } else {
    while (digit()) ++i_;
  }
  if (!AtEnd() && Cur() == '.') {
    ++i_;
    if (AtEnd()) return EndOfInput();
    if (!digit()) return BadChar(i_, "after decimal point in numeric literal");
    while (digit()) ++i_;
  }
  if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
    ++i_;
    if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++i_;
    if (AtEnd()) return EndOfInput();
    if (!digit()) return BadChar(i_, "in exponent of numeric literal");
    while (digit()) ++i_;
  }
  literal.assign(s_.substr(start, i_ - start));
  return {};
}

base::Result<std::string> Tokenizer::String() {
  ++i_;  // opening quote
  std::string out;
  // Reads the four hex digits of a \u escape whose 'u' is at i_-1.
  auto hex4 = [&](char32_t& r) -> base::Status {
    r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (AtEnd()) return EndOfInput();
      int h = base::HexValue(s_[i_]);
      if (h < 0) return BadChar(i_, "in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(h);
    }
    return {};
  };
  for (;;) {
    // Copy a run of plain ASCII in one go.
    size_t run = i_;
    while (run < s_.size()) {
      const unsigned char b = static_cast<unsigned char>(s_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(s_.substr(i_, run - i_));
    i_ = run;
    if (AtEnd()) return EndOfInput();
    const unsigned char c = Cur();
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) return BadChar(i_, "in string literal");
    if (c >= 0x80) {
      char32_t r;
      size_t n = base::DecodeRune(s_, i_, r);
      if (n == 0) return ErrorAt(i_, fmt::format("invalid UTF-8 byte 0x{:02x} in string literal", c));
      out.append(s_.substr(i_, n));
      i_ += n;
      continue;
    }
    // A backslash escape.
    ++i_;
    if (AtEnd()) return EndOfInput();
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r;
        if (auto st = hex4(r); !st) return base::Unexpected(st.error());
        if (r >= 0xD800 && r <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
          // A surrogate pair; a lone half becomes U+FFFD, as Go does.
          const size_t save = i_;
          i_ += 2;
          char32_t low;
          if (auto st = hex4(low); !st) return base::Unexpected(st.error());
          if (low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else {
            i_ = save;
            r = 0xFFFD;
          }
        } else if (r >= 0xD800 && r <= 0xDFFF) {
          r = 0xFFFD;
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        return BadChar(i_ - 1, "in string escape code");
    }
  }
}

// Parses a JSON number literal as a double. Values too small for a double
// become zero (as in Go); too large ones are refused.
bool ParseDouble(std::string_view lit, double& out) {
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Decimal exponent of the first significant digit decides which way it failed.
  const bool negative = !lit.empty() && lit[0] == '-';
  size_t k = negative ? 1 : 0;
  int64_t int_digits = 0, first_sig = -1, position = 0;
  for (; k < lit.size() && lit[k] >= '0' && lit[k] <= '9'; ++k, ++position, ++int_digits) {
    if (first_sig < 0 && lit[k] != '0') first_sig = position;
  }
  if (k < lit.size() && lit[k] == '.') {
    for (++k; k < lit.size() && lit[k] >= '0' && lit[k] <= '9'; ++k, ++position) {
      if (first_sig < 0 && lit[k] != '0') first_sig = position;
    }
  }
  int64_t exp = 0;
  if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
    ++k;
    bool neg_exp = k < lit.size() && lit[k] == '-';
    if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) ++k;
    for (; k < lit.size(); ++k) exp = std::min<int64_t>(exp * 10 + (lit[k] - '0'), int64_t{1} << 40);
    if (neg_exp) exp = -exp;
  }
  if (first_sig < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  const int64_t magnitude = int_digits - first_sig - 1 + exp;
  if (magnitude < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// A number literal for an error line, cut short when it is very long.
std::string Abbreviated(std::string_view literal) {
  if (literal.size() <= 40) return std::string(literal);
  return fmt::format("{}... ({} characters)", literal.substr(0, 24), literal.size());
}

// The word for a token's kind in type errors.
std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kBeginObject: return "object";
    case Kind::kBeginArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    default: return "null";
  }
}

// Lower-cases ASCII letters and folds the two non-ASCII letters whose simple
// case folding reaches ASCII (U+017F long s, U+212A Kelvin sign); any other
// non-ASCII rune cannot equal an ASCII name and yields false.
bool EqualFoldAscii(std::string_view key, std::string_view name) {
  size_t j = 0;
  auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; };
  for (const base::Rune& rune : base::Runes(key)) {
    if (j == name.size() || !rune.valid) return false;
    char32_t r = rune.code;
    if (r == 0x17F) r = 's';
    if (r == 0x212A) r = 'k';
    if (lower(r) != lower(static_cast<unsigned char>(name[j]))) return false;
    ++j;
  }
  return j == name.size();
}

}  // namespace

base::Result<std::vector<Token>> Tokenize(std::string_view text) { return Tokenizer(text).Run(); }

base::Result<Value> Parse(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens) return base::Unexpected(tokens.error());
  Decoder d(std::move(*tokens));
  Value v;
  d.Any(v);
  if (d.error()) return base::Unexpected(*d.error());
  return v;
}

int MatchField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return static_cast<int>(k);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (EqualFoldAscii(key, names[k])) return static_cast<int>(k);
  }
  return -1;
}

// ---------------------------------------------------------------- Decoder

bool Decoder::TakeNull() {
  if (Peek() != Kind::kNull) return false;
  ++pos_;
  return true;
}

void Decoder::Skip() {
  int depth = 0;
  do {
    switch (tokens_[pos_++].kind) {
      case Kind::kBeginObject:
      case Kind::kBeginArray: ++depth; break;
      case Kind::kEndObject:
      case Kind::kEndArray: --depth; break;
      default: break;
    }
  } while (depth > 0);
}

std::string Decoder::PathText() const {
  std::string path;
  for (const Step& s : path_) {
    if (s.index >= 0) {
      path += fmt::format("[{}]", s.index);
    } else {
      if (!path.empty()) path += '.';
      path += s.key;
    }
  }
  return path;
}

void Decoder::Fail(std::string message) {
  if (!error_) error_ = base::Error(std::move(message));
}

void Decoder::Mismatch(std::string_view type) {
  std::string what(KindWord(Peek()));
  // Numbers refused by a numeric field show their literal, as Go does.
  if (Peek() == Kind::kNumber && (type == "int64" || type == "float64")) what += " " + Abbreviated(tokens_[pos_].text);
  std::string path = PathText();
  Fail(path.empty() ? fmt::format("json: cannot unmarshal {} into value of type {}", what, type)
                    : fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type));
  Skip();
}

void Decoder::String(std::string& out) {
  if (TakeNull()) return;
  if (Peek() != Kind::kString) return Mismatch("string");
  out = std::move(tokens_[pos_++].text);
}

void Decoder::Bool(bool& out) {
  if (TakeNull()) return;
  if (Peek() != Kind::kTrue && Peek() != Kind::kFalse) return Mismatch("bool");
  out = tokens_[pos_++].kind == Kind::kTrue;
}

void Decoder::Int64(int64_t& out) {
  if (TakeNull()) return;
  if (Peek() != Kind::kNumber) return Mismatch("int64");
  // Only a plain integer literal in range: 1.5, 1e2 and 2^63 are refused.
  const std::string& lit = tokens_[pos_].text;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || ptr != lit.data() + lit.size()) return Mismatch("int64");
  out = v;
  ++pos_;
}

void Decoder::Any(Value& out) {
  // Built without recursion: documents may nest up to kMaxDepth levels.
  struct Frame {
    Value* container;
    std::string key;
  };
  std::vector<Frame> stack;
  // Puts `v` where the next value goes and returns where it landed.
  auto place = [&](Value v) -> Value* {
    if (stack.empty()) {
      out = std::move(v);
      return &out;
    }
    Frame& top = stack.back();
    if (auto* obj = std::get_if<json::Object>(&top.container->v)) {
      Value& slot = (*obj)[top.key];
      slot = std::move(v);
      return &slot;
    }
    auto& arr = std::get<json::Array>(top.container->v);
    arr.push_back(std::move(v));
    return &arr.back();
  };
  do {
    Token& t = tokens_[pos_++];
    switch (t.kind) {
      case Kind::kBeginObject: stack.push_back({place(Value{json::Object{}}), {}}); break;
      case Kind::kBeginArray: stack.push_back({place(Value{json::Array{}}), {}}); break;
      case Kind::kEndObject:
      case Kind::kEndArray: stack.pop_back(); break;
      case Kind::kKey: stack.back().key = std::move(t.text); break;
      case Kind::kString: place(Value{std::move(t.text)}); break;
      case Kind::kTrue: place(Value{true}); break;
      case Kind::kFalse: place(Value{false}); break;
      case Kind::kNull: place(Value{}); break;
      case Kind::kNumber: {
        double d = 0;
        if (!ParseDouble(t.text, d)) {
          std::string path = PathText();
          for (const Frame& f : stack) {
            if (const auto* arr = std::get_if<json::Array>(&f.container->v)) {
              // Outer arrays already hold the element we are inside of.
              path += fmt::format("[{}]", arr->size() - (&f == &stack.back() ? 0 : 1));
            } else {
              if (!path.empty()) path += '.';
              path += f.key;
            }
          }
          Fail(path.empty() ? fmt::format("json: cannot unmarshal number {} into value of type float64",
                                          Abbreviated(t.text))
                            : fmt::format("json: cannot unmarshal number {} into field {} of type float64",
                                          Abbreviated(t.text), path));
          place(Value{});
        } else {
          place(Value{d});
        }
        break;
      }
    }
  } while (!stack.empty());
}

}  // namespace norvane::json
