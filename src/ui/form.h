// Interactive forms on the terminal UI runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sys/error.h"

namespace norvane::ui {

// Checks the text typed so far: nullopt when it is acceptable, else the
// message shown under the field.
using TextCheck = std::function<std::optional<std::string>(const std::string&)>;

struct TextInputOptions {
  std::string title;
  std::string description;
  std::string placeholder;
  TextCheck check;
};

// Asks for one line of text. Enter submits only text that passes `check`;
// ctrl+c or esc cancels with an error. Fails at once, without waiting, when
// standard input is not a terminal.
sys::Result<std::string> AskText(const TextInputOptions& options);

}  // namespace norvane::ui
