// Key decoding: bytes read from a terminal in raw mode become key messages.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace norvane::tui {

// The keys found in `bytes` and how many bytes they used.
struct Decoded {
  std::vector<KeyMsg> keys;
  size_t used = 0;
};

// Decodes the complete keys at the start of `bytes`. An incomplete sequence at
// the end (a lone ESC that may start an arrow key, a partly read UTF-8
// character) is left unused unless `flush` is set, when no more bytes are
// coming: then a lone ESC is the esc key and other incomplete bytes are
// dropped. Invalid UTF-8, C1 controls and unknown escape sequences are
// dropped, so nothing unprintable ever reaches a model as typed text.
Decoded DecodeKeys(std::string_view bytes, bool flush);

}  // namespace norvane::tui
