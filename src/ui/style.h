// Colours, text styles and the process's standard output: whether it shows
// colour, and the writer that notes failed writes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane::ui {

// 24-bit colours as "#RRGGBB".
inline constexpr std::string_view Purple = "#7C3AED";
inline constexpr std::string_view Green = "#10B981";
inline constexpr std::string_view Red = "#EF4444";
inline constexpr std::string_view Yellow = "#F59E0B";
inline constexpr std::string_view Dim = "#6B7280";

// A text style: foreground colour, bold, and blank lines below.
class Style {
 public:
  constexpr Style(std::string_view fg, bool bold, int margin_bottom = 0)
      : fg_(fg), bold_(bold), margin_bottom_(margin_bottom) {}

  // Renders `text` in this style, or plain when colour is off.
  std::string Render(std::string_view text) const;

  // Renders with colour forced on or off, whatever the terminal.
  std::string Render(std::string_view text, bool colour) const;

 private:
  std::string_view fg_;
  bool bold_;
  int margin_bottom_;
};

inline constexpr Style DimStyle{Dim, false};
inline constexpr Style SuccessStyle{Green, true};
inline constexpr Style ErrorStyle{Red, true};
inline constexpr Style WarnStyle{Yellow, false};
inline constexpr Style AccentStyle{Purple, true};
inline constexpr Style TitleStyle{Purple, true, 1};
inline constexpr Style SpinnerStyle{Purple, false};

// True when styled output is wanted: standard output is a terminal, NO_COLOR
// is unset and TERM is not "dumb". Decided once per process.
bool ColourEnabled();

// From now on styles render plain and spinners do not animate, whatever the
// terminals say: for a run whose standard output carries a document (--json)
// and whose status lines go to standard error.
void ForcePlain();

// True once ForcePlain has been called.
bool PlainForced();

// Writes plain text to standard output and flushes. A failed write is
// remembered for FlushOutput. StandardOutput() writes through it.
void Print(std::string_view text);

// Flushes standard output. Fails when any write to it has failed since the
// process started (a full disk, a closed descriptor), naming the first cause.
base::Status FlushOutput();

// Notes that standard output now leads to standard error (a --json run keeps
// the real one for its document): writes to it that fail from here on lose
// progress lines only, and FlushOutput no longer counts them.
void StandardOutputDiverted();

}  // namespace norvane::ui
