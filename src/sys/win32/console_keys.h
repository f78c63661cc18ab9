// The console's key records as the bytes a terminal sends for the same keys,
// so that the terminal UI reads one kind of input on every system.
#pragma once

#include <windows.h>

#include <string>

namespace norvane::sys::win {

// The bytes for one key record, as UTF-8 and xterm sequences: characters as
// typed (alt adds ESC in front, backspace is DEL), keys without a character
// (arrows, home, end, page up/down, insert, delete, F1-F12, shift+tab) as
// their escape sequences (Esc, which Wine's console sends without its
// character, as ESC) with xterm's modifier parameter, each repeated as
// often as the record says. Key releases give nothing, except the release of
// alt that ends an alt+numpad code and carries its character. A high
// surrogate is kept in `high_surrogate` until the record with its low half
// comes.
std::string KeyEventBytes(const KEY_EVENT_RECORD& key, wchar_t& high_surrogate);

}  // namespace norvane::sys::win
