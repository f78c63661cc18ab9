// RunWithSpinner: runs one long action under an animated spinner line and
// ends with one final status line.
#pragma once

#include <functional>
#include <string>

#include "sys/error.h"

namespace norvane::ui {

using Action = std::function<sys::Status()>;

// Runs `action` and shows "title" with a spinner while it runs (when standard
// input is a terminal; otherwise an info line), then a success line with the
// title or "✗ <title> — failed: <message>". Returns the action's own error
// unchanged, or the terminal runtime's error.
sys::Status RunWithSpinner(const std::string& title, const Action& action);

// True when the file descriptor is an interactive terminal.
bool isTerminal(int fd);

}  // namespace norvane::ui
