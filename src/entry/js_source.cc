#include "entry/js_source.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.h"

namespace norvane::entry {

namespace {

struct Range {
  char32_t first, last;
};

// Pattern_Syntax outside ASCII. Unicode keeps this set fixed forever and
// takes it out of ID_Start and ID_Continue, which matters for one letter:
// U+2E2F VERTICAL TILDE is Lm.
constexpr Range kPatternSyntax[] = {
    {0x00A1, 0x00A7}, {0x00A9, 0x00A9}, {0x00AB, 0x00AC}, {0x00AE, 0x00AE}, {0x00B0, 0x00B1},
    {0x00B6, 0x00B6}, {0x00BB, 0x00BB}, {0x00BF, 0x00BF}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7},
    {0x2010, 0x2027}, {0x2030, 0x203E}, {0x2041, 0x2053}, {0x2055, 0x205E}, {0x2190, 0x245F},
    {0x2500, 0x2775}, {0x2794, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3001, 0x3003}, {0x3008, 0x3020},
    {0x3030, 0x3030}, {0xFD3E, 0xFD3F}, {0xFE45, 0xFE46},
};

// Other_ID_Start and Other_ID_Continue: code points kept in the identifier
// classes after their general category changed, and (U+30FB, U+FF65) the
// two middle dots Unicode 15.1 let continue a name.
constexpr Range kOtherIdStart[] = {{0x1885, 0x1886}, {0x2118, 0x2118}, {0x212E, 0x212E}, {0x309B, 0x309C}};
constexpr Range kOtherIdContinue[] = {{0x00B7, 0x00B7}, {0x0387, 0x0387}, {0x1369, 0x1371},
                                      {0x19DA, 0x19DA}, {0x30FB, 0x30FB}, {0xFF65, 0xFF65}};

// Words a module cannot bind: reserved words, the ones strict mode and
// modules add, and the two strict mode forbids as binding names.
constexpr std::string_view kReserved[] = {
    "arguments", "await",    "break",     "case",       "catch",   "class",   "const",   "continue",
    "debugger",  "default",  "delete",    "do",         "else",    "enum",    "eval",    "export",
    "extends",   "false",    "finally",   "for",        "function", "if",     "implements", "import",
    "in",        "instanceof", "interface", "let",      "new",     "null",    "package", "private",
    "protected", "public",   "return",    "static",     "super",   "switch",  "this",    "throw",
    "true",      "try",      "typeof",    "var",        "void",    "while",   "with",    "yield",
};

template <size_t N>
bool InRanges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
}

bool IsAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

utf8proc_category_t Category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// ID_Start outside ASCII: letters, letter numbers and Other_ID_Start, less
// Pattern_Syntax.
bool IsUnicodeIdStart(char32_t c) {
  if (InRanges(kPatternSyntax, c)) return false;
  if (InRanges(kOtherIdStart, c)) return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// ID_Continue outside ASCII less ID_Start: marks, decimal digits, connector
// punctuation and Other_ID_Continue, less Pattern_Syntax.
bool IsUnicodeIdContinueOnly(char32_t c) {
  if (InRanges(kPatternSyntax, c)) return false;
  if (InRanges(kOtherIdContinue, c)) return true;
  switch (Category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsIdentifierStart(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) || c == '$' || c == '_';
  return IsUnicodeIdStart(c);
}

bool IsIdentifierPart(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '$' || c == '_';
  return c == 0x200C || c == 0x200D || IsUnicodeIdStart(c) || IsUnicodeIdContinueOnly(c);
}

std::string JsIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (const base::Rune& r : base::Runes(name)) {
    if (!r.valid) {
      out += '_';
      continue;
    }
    const char32_t c = r.code;
    if (out.empty() ? IsIdentifierStart(c) : IsIdentifierPart(c)) {
      base::AppendRune(out, c);
    } else if (out.empty() && IsIdentifierPart(c)) {
      out += '_';
      base::AppendRune(out, c);
    } else {
      out += '_';
    }
  }
  if (out.empty() || std::find(std::begin(kReserved), std::end(kReserved), out) != std::end(kReserved)) out += '_';
  return out;
}

std::string JsString(std::string_view value) {
  std::string out = "'";
  out.reserve(value.size() + 2);
  for (const base::Rune& r : base::Runes(value)) {
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    const char32_t c = r.code;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        // The other control characters are legal inside a literal but
        // invisible (or worse, terminal commands) to whoever reads the file.
        // "\x00" rather than "\0", which a following digit would turn into
        // an octal escape that modules reject.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
          out.append(value.substr(r.offset, r.size));
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace norvane::entry
