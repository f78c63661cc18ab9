// Hexadecimal digits: reading one, writing bytes as lower-case pairs.
#pragma once

#include <string>
#include <string_view>

namespace norvane::base {

// The value of the hexadecimal digit `c` (either case), or -1.
int HexValue(char c);

// Appends each byte of `bytes` to `out` as two lower-case hexadecimal digits.
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace norvane::base
