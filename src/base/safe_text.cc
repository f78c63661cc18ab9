#include "base/safe_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace norvane::base {

namespace {

// Controls, and the formatting characters that reorder what follows them on
// the line (a file "txt.exe" can be made to show as "exe.txt").
bool Steers(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  return (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e || r == 0x200f ||
         r == 0x061c;
}

}  // namespace

std::string TerminalSafe(std::string_view text, LineEnds ends) {
  constexpr std::string_view kReplacement = "\uFFFD";
  const bool keep_lines = ends == LineEnds::kKeep;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (keep_lines && text.substr(i, 2) == "\r\n") {
      out += '\n';
      i += 2;
      continue;
    }
    char32_t rune = 0;
    size_t len = DecodeRune(text, i, rune);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (rune == '\t' || (keep_lines && rune == '\n') || !Steers(rune)) {
      out.append(text, i, len);
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

std::string EscapedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t rune = 0;
    size_t len = DecodeRune(name, i, rune);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[i++]));
      continue;
    }
    switch (rune) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (Steers(rune)) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
        } else {
          out.append(name, i, len);
        }
    }
    i += len;
  }
  return out;
}

}  // namespace norvane::base
