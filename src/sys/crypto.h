// Hashing and Base64 through the on-demand library (sys/heavy.h). Each call
// fails only when that library cannot be loaded.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace norvane::sys {

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
Result<std::string> Sha256Hex(std::string_view data);

// `data` in standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
Result<std::string> Base64(std::string_view data);

}  // namespace norvane::sys
