// Standard Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks), with
// an optional repeating XOR mask applied to the input on the way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::base {

// The length of the Base64 text of `size` bytes.
constexpr size_t Base64Size(size_t size) { return (size + 2) / 3 * 4; }

// Writes the Base64 text of `data` to `out`, which holds Base64Size(data.size())
// bytes, and returns that count. Never fails.
size_t Base64Into(std::string_view data, char* out);

// Like Base64Into, but input byte i is first XORed with mask[i % mask.size()]
// (an empty mask changes nothing).
size_t MaskedBase64Into(std::string_view data, std::string_view mask, char* out);


}  // namespace norvane::base
