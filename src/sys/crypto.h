// Hashing through the on-demand library (sys/heavy.h). Each call fails only
// when that library cannot be loaded.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace norvane::sys {

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
Result<std::string> Sha256Hex(std::string_view data);

}  // namespace norvane::sys
