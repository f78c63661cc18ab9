// The streams as the status-line helpers, the spinner and the forms see
// them: where text goes (and keys come from), whether it is a terminal, and
// whether styles are rendered on it. Handlers get theirs from their context,
// so a test can read what they print.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ui/style.h"

namespace norvane::ui {

// The messages of the error and warning lines an Output has printed, in
// order, for a run that also reports them in a document.
struct StatusLog {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// A stream for status lines and text. Each write is flushed at once, so that
// it keeps its place among the lines of children writing to the same target.
struct Output {
  std::ostream& stream;
  bool terminal = false;  // the stream is an interactive terminal
  bool colour = false;    // styles are rendered on it
  StatusLog* log = nullptr;  // when set, also takes the message of every error and warning line
  // The descriptor under `stream`, on which the spinner and the forms draw in
  // place when it is a terminal; -1 when there is none (a string stream).
  int fd = -1;

  // Writes `text` and flushes.
  void Print(std::string_view text) const;
  // Status lines: "✓ msg", "✗ msg", "⚠ msg", "● msg", each with a line end.
  void Success(std::string_view msg) const;
  void Error(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Info(std::string_view msg) const;
  // `text` in `style` when this stream shows styles, else plain.
  std::string Render(const Style& style, std::string_view text) const;
};

// An input stream and whether it is an interactive terminal.
struct Input {
  std::istream& stream;
  bool terminal = false;
  // The descriptor under `stream`, from which the spinner and the forms read
  // keys in raw mode when it is a terminal; -1 when there is none.
  int fd = -1;
};

// Standard output as a stream whose every write goes through ui::Print, so
// that every write is flushed at once and a failed one is noted for
// FlushOutput.
std::ostream& StdoutStream();

// Standard output as an Output on its descriptor: a terminal or not, colour
// as ColourEnabled.
Output ProcessStdout();

// Standard input (std::cin) as an Input on its descriptor: a terminal or not.
Input ProcessStdin();

}  // namespace norvane::ui
