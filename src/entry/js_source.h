// The two kinds of JavaScript source text the entry module is built from:
// identifiers (the import bindings) and string literals (module paths and
// routes). Whatever a manifest holds, the results are well-formed source.
#pragma once

#include <string>
#include <string_view>

namespace norvane::entry {

// True when `c` may begin an ECMAScript identifier: ID_Start, "$" or "_".
bool IsIdentifierStart(char32_t c);

// True when `c` may continue an ECMAScript identifier: ID_Continue, "$",
// ZWNJ or ZWJ.
bool IsIdentifierPart(char32_t c);

// `name` as a name a module can bind: unchanged when it already is one;
// otherwise each code point (or byte that is not UTF-8) that cannot stand
// where it is turns into "_", one that may only continue a name ("2fa") gets
// "_" before it, and a reserved word gets "_" after it. "" gives "_".
std::string JsIdentifier(std::string_view name);

// `value` as a single-quoted string literal that evaluates to the same text:
// backslash, quote, the four line terminators and other control characters
// are escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsString(std::string_view value);

}  // namespace norvane::entry
