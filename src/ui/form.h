// Interactive forms on the terminal UI runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tui/msg.h"
#include "ui/output.h"

namespace norvane::ui {

// Checks the text typed so far: nullopt when it is acceptable, else the
// message shown under the field.
using TextCheck = std::function<std::optional<std::string>(const std::string&)>;

// The error of a form that has no terminal to ask on, unless the form's
// options name a more helpful one.
inline constexpr std::string_view kNoTerminal = "cannot prompt: standard input is not a terminal";

// The error of a form ended with ctrl+c or esc.
inline constexpr std::string_view kAborted = "user aborted";

struct TextInputOptions {
  std::string title;
  std::string description;
  std::string placeholder;
  TextCheck check;
  std::string no_terminal;  // the error without a terminal; "" for kNoTerminal
};

// Asks for one line of text, drawn on `out` and typed on `in`. Enter submits
// only text that passes `check`; ctrl+c or esc cancels with the error "user
// aborted". Fails at once, without waiting, with kNoTerminal (or
// `no_terminal`) when `in` is no terminal to ask on or either stream has no
// descriptor.
base::Result<std::string> AskText(const Output& out, const Input& in, const TextInputOptions& options);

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

struct ConfirmOptions {
  std::string title;
  std::string description;
  std::string affirmative = "Yes";
  std::string negative = "No";
  std::string no_terminal;  // the error without a terminal; "" for kNoTerminal
};

// Asks a yes/no question on `out` and `in`; the highlight starts on the
// negative answer. y and n answer at once, left/right/h/l/tab move the
// highlight, enter takes it; ctrl+c or esc fails with "user aborted". Fails at
// once without a terminal like AskText.
base::Result<bool> AskConfirm(const Output& out, const Input& in, const ConfirmOptions& options);

// The UI model of AskConfirm.
struct ConfirmModel {
  ConfirmOptions options;
  bool yes = false;        // the highlighted answer
  bool answered = false;
  bool aborted = false;
  bool colour = false;

  tui::Cmd Init() const;
  std::pair<ConfirmModel, tui::Cmd> Update(const tui::Msg& msg) const;
  // The question with both answers while open; the title and the answer once it has ended.
  std::string View() const;
};

// A fresh confirmation on the negative answer; colour as ColourEnabled() says.
ConfirmModel NewConfirm(ConfirmOptions options);

// One choice of a select form: what it shows and what it returns.
struct SelectOption {
  std::string label;
  std::string value;
};

struct SelectOptions {
  std::string title;
  std::vector<SelectOption> options;
  std::string no_terminal;  // the error without a terminal; "" for kNoTerminal
};

// Asks for one of `options` (at least one) on `out` and `in`; the cursor
// starts on the first. up/down/k/j move, enter chooses and returns the
// option's value; ctrl+c or esc fails with "user aborted". Fails at once
// without a terminal like AskText.
base::Result<std::string> AskSelect(const Output& out, const Input& in, const SelectOptions& options);

// The UI model of AskSelect.
struct SelectModel {
  SelectOptions options;
  size_t cursor = 0;
  bool chosen = false;
  bool aborted = false;
  bool colour = false;

  tui::Cmd Init() const;
  std::pair<SelectModel, tui::Cmd> Update(const tui::Msg& msg) const;
  // The list with the cursor while open; the title and the choice once it has ended.
  std::string View() const;
};

// A fresh select form on its first option; colour as ColourEnabled() says.
SelectModel NewSelect(SelectOptions options);

}  // namespace norvane::ui
