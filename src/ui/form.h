// Interactive forms on the terminal UI runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sys/error.h"
#include "tui/msg.h"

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
// ctrl+c or esc cancels with the error "user aborted". Fails at once, without
// waiting, with "cannot prompt: standard input is not a terminal" when there
// is no terminal to ask on.
sys::Result<std::string> AskText(const TextInputOptions& options);

// The UI model of AskText: one text field with a cursor.
struct TextInputModel {
  TextInputOptions options;
  std::string value;
  size_t cursor = 0;       // byte offset into value, always at a character start
  bool touched = false;    // edited or submitted once: the check's message shows
  bool submitted = false;  // enter with valid text
  bool aborted = false;    // ctrl+c or esc
  bool colour = false;     // whether View styles its text

  // Nothing to start.
  tui::Cmd Init() const;
  // Edits, moves the cursor, submits or aborts on keys; quits when done.
  std::pair<TextInputModel, tui::Cmd> Update(const tui::Msg& msg) const;
  // The form while open; the title and the value once it has ended.
  std::string View() const;
  // The check's message for the current value, or nullopt when it passes.
  std::optional<std::string> Problem() const;
};

// A fresh, empty form; colour as ColourEnabled() says.
TextInputModel NewTextInput(TextInputOptions options);

}  // namespace norvane::ui
