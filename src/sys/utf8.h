// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::sys {

// Length of the valid UTF-8 sequence starting at s[i] and its code point in
// `rune`, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);

// Appends the UTF-8 encoding of the code point `r` to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace norvane::sys
