// RunWithSpinner: runs one long action under an animated spinner line and
// ends with one final status line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sys/process.h"
#include "tui/msg.h"
#include "ui/output.h"
#include "ui/style.h"

namespace norvane::ui {

using Action = std::function<base::Status()>;

// Runs `action` and shows "title" with a spinner on `out` while it runs
// (when CanAnimate(out, in), reading q and ctrl+c from `in`; otherwise an info
// line on `out`), then a success line with the title or "✗ <title> — failed:
// <message>", which goes to `out`'s stream but not to its log. Returns the
// action's own error unchanged, or the terminal runtime's error.
//
// q, ctrl+c or ctrl+\ while the action still runs does not end the display at
// once: callers take a result of success to mean that the action has finished
// and succeeded, so the runner never returns before the action has. Instead it
// interrupts the children of the process layer (sys::InterruptChildren: SIGINT,
// then SIGTERM and SIGKILL to those that do not end),
// shows "interrupting…" beside the title until the action returns, then ends
// with "✗ <title> — failed: interrupted" and returns Error("interrupted") when
// the action failed, or with the success line when it finished all the same.
base::Status RunWithSpinner(const Output& out, const Input& in, const std::string& title, const Action& action);

// Runs `child` to its end. While a spinner is on screen its standard output
// and standard error are read through a pipe and printed above the spinner
// line, whole lines at a time (cut at sys::kMaxLine), so that they never break
// the animated line (lines left when the spinner has just ended go to `out`);
// otherwise they are the tool's own streams, as set on `child`. Either way it
// ends when the child exits, not when its pipe closes.
sys::Finished RunChild(const Output& out, sys::Process child);

// True when the spinner animates: `out` is a terminal that moves its cursor
// (TERM is not "dumb"), so frames never land in a file or a pipe, and `in` is
// a terminal too, since q and ctrl+c are read from it in raw mode; both have
// a descriptor, and styles are not forced plain.
bool CanAnimate(const Output& out, const Input& in);

// The spinner component's tick: advances it by one frame.
struct SpinnerTickMsg {};

// The spinner component: frame set, interval, style and the current frame.
struct Spinner {
  std::vector<std::string_view> frames;
  std::chrono::milliseconds interval;
  Style style;
  size_t frame = 0;

  // The command that delivers the next SpinnerTickMsg after `interval`.
  tui::Cmd Tick() const;
  // The current frame in the component's style (plain when `colour` is off).
  std::string View(bool colour) const;
};

// Carries the action's result back into the UI loop: nullopt for success.
struct SpinnerDoneMsg {
  std::optional<base::Error> Err;
};

// The UI model of one RunWithSpinner run on a terminal.
struct SpinnerModel {
  Spinner spinner;
  std::string title;
  bool done = false;
  std::optional<base::Error> err;  // the result, set together with done
  Action action;
  bool interrupted = false;  // q or ctrl+c came while the action ran
  bool colour = false;       // whether View styles its text

  // The first tick and the action command, started together.
  tui::Cmd Init() const;
  // The next model and command for `msg`; never has side effects itself.
  std::pair<SpinnerModel, tui::Cmd> Update(const tui::Msg& msg) const;
  // The spinner line while running, the success or failure line when done.
  std::string View() const;
};

// A fresh model: the braille frames at 100 ms in SpinnerStyle, `title` and
// `action`, not done, no error, colour as ColourEnabled() says.
SpinnerModel NewSpinner(std::string title, Action action);

}  // namespace norvane::ui
