#include "scaffold/template.h"

#include <algorithm>
#include <cstdint>

#include "base/hex.h"
#include "base/utf8.h"
#include "settings/settings.h"

namespace norvane::scaffold {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads the action bodies of one template text; `pos_` walks the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }

  bool StartsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // The offending word at the current position, for error messages.
  std::string Token() const {
    size_t end = pos_;
    while (end < text_.size() && end - pos_ < 20 && !IsSpace(text_[end]) && text_[end] != '}') ++end;
    if (end == pos_) end = pos_ + 1;
    return std::string(text_.substr(pos_, end - pos_));
  }

  // A field reference after the '.', as its name.
  std::string Ident() {
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // A double-quoted constant with Go-style escapes; pos_ is on the quote.
  base::Result<std::string> Quoted() {
    std::string out;
    ++pos_;
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x':
        case 'u':
        case 'U': {
          size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t value = 0;
          for (size_t k = 0; k < digits; ++k) {
            int h = AtEnd() ? -1 : base::HexValue(text_[pos_]);
            if (h < 0) return base::Failf("invalid escape \\{} in quoted string", e);
            value = value * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          if (e == 'x') {
            out += static_cast<char>(value);
          } else if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return base::Failf("invalid escape \\{} in quoted string", e);
          } else {
            base::AppendRune(out, static_cast<char32_t>(value));
          }
          break;
        }
        default:
          return base::Failf("unknown escape sequence \\{} in quoted string", e);
      }
    }
    return base::Fail("unterminated quoted string");
  }

  // A back-quoted raw constant; pos_ is on the back quote.
  base::Result<std::string> Raw() {
    size_t end = text_.find('`', pos_ + 1);
    if (end == std::string_view::npos) return base::Fail("unterminated raw quoted string");
    std::string out(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

struct FieldName {
  std::string_view name;
  std::string ScaffoldData::*member;
};

constexpr FieldName kFields[] = {
    {"Name", &ScaffoldData::Name},
    {"DisplayName", &ScaffoldData::DisplayName},
    {"DisplayNameNoSpace", &ScaffoldData::DisplayNameNoSpace},
    {"CliVersion", &ScaffoldData::CliVersion},
    {"TestScripts", &ScaffoldData::TestScripts},
    {"TestDevDependencies", &ScaffoldData::TestDevDependencies},
};

}  // namespace

base::Result<Template> Template::Parse(std::string_view text) {
  Template t;
  Parser p(text);
  for (;;) {
    size_t open = text.find("{{", p.pos_);
    if (open == std::string_view::npos) {
      if (p.pos_ < text.size()) t.pieces_.push_back({std::string(text.substr(p.pos_))});
      return t;
    }
    if (open > p.pos_) t.pieces_.push_back({std::string(text.substr(p.pos_, open - p.pos_))});
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open), '\n');
    auto fail = [line](std::string_view cause) { return base::Failf("line {}: {}", line, cause); };

    p.pos_ = open + 2;
    p.SkipSpace();
    if (p.AtEnd()) return fail("unclosed action");
    Piece piece;
    char c = text[p.pos_];
    if (c == '.') {
      ++p.pos_;
      std::string name = p.Ident();
      if (name.empty()) return fail("expected a field name after \".\"");
      auto it = std::find_if(std::begin(kFields), std::end(kFields), [&](const FieldName& f) { return f.name == name; });
      if (it == std::end(kFields)) return fail("unknown field ." + name);
      piece.field = it->member;
    } else if (c == '"' || c == '`') {
      auto constant = c == '"' ? p.Quoted() : p.Raw();
      if (!constant) return fail(constant.error().message());
      piece.text = std::move(*constant);
    } else if (p.StartsWith("}}")) {
      return fail("missing value for action");
    } else {
      return fail("unexpected \"" + p.Token() + "\" in action");
    }
    p.SkipSpace();
    if (p.AtEnd() || text.find("}}", p.pos_) == std::string_view::npos) return fail("unclosed action");
    if (!p.StartsWith("}}")) return fail("unexpected \"" + p.Token() + "\" in action");
    p.pos_ += 2;
    t.pieces_.push_back(std::move(piece));
  }
}

std::string Template::Execute(const ScaffoldData& data) const {
  std::string out;
  for (const Piece& piece : pieces_) out += piece.field != nullptr ? data.*piece.field : piece.text;
  return out;
}

std::string ToDisplayName(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t hyphen = name.find('-', start);
    std::string word(name.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start));
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (start > 0) out += ' ';
    out += word;
    if (hyphen == std::string_view::npos) return out;
    start = hyphen + 1;
  }
}

ScaffoldData MakeScaffoldData(std::string_view name) {
  ScaffoldData data{.Name = std::string(name), .DisplayName = ToDisplayName(name), .CliVersion = kVersion};
  std::copy_if(data.DisplayName.begin(), data.DisplayName.end(), std::back_inserter(data.DisplayNameNoSpace),
               [](char ch) { return ch != ' '; });
  return data;
}

}  // namespace norvane::scaffold
