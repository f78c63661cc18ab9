// The terminal itself: raw mode with a guard that restores it on every way
// out (normal end, exception, SIGINT/SIGTERM/SIGHUP), resize notification
// and the window size.
#pragma once

#include <termios.h>

#include <memory>

#include "sys/error.h"
#include "tui/msg.h"

namespace norvane::tui {

// While alive: the input terminal is in raw mode (no echo, no line editing,
// ctrl+c and enter arrive as bytes 3 and '\r'; output processing stays as it
// was, so child processes that write to the terminal print as usual), SIGWINCH
// writes one byte to `wake_fd`, and SIGINT, SIGTERM and SIGHUP restore the
// terminal and show the cursor before the previous handling of the signal
// goes on (by default: the process ends with that signal). Only one may
// exist at a time.
class RawMode {
 public:
  // Switches `in_fd` to raw mode. Errors: "standard input is not a terminal",
  // a failed tcgetattr/tcsetattr, or another RawMode being active.
  static sys::Result<std::unique_ptr<RawMode>> Enter(int in_fd, int out_fd, int wake_fd);

  // Restores the terminal settings, shows the cursor and puts the previous
  // signal handlers back.
  ~RawMode();

  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // True once a resize was signalled since the last call.
  static bool TakeResize();

 private:
  RawMode() = default;
};

// The size of the terminal on `fd`, or {0, 0} when unknown.
WindowSizeMsg WindowSize(int fd);

}  // namespace norvane::tui
