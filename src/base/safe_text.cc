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
  for (const Rune& r : Runes(text)) {
    // "\r\n" becomes "\n": the "\r" goes, the "\n" after it is kept below.
    if (keep_lines && text.substr(r.offset, 2) == "\r\n") continue;
    if (!r.valid) {
      out += kReplacement;
    } else if (r.code == '\t' || (keep_lines && r.code == '\n') || !Steers(r.code)) {
      out.append(text, r.offset, r.size);
    } else {
      out += kReplacement;
    }
  }
  return out;
}

std::string EscapedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const Rune& r : Runes(name)) {
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[r.offset]));
      continue;
    }
    const char32_t rune = r.code;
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
          out.append(name, r.offset, r.size);
        }
    }
  }
  return out;
}

}  // namespace norvane::base
