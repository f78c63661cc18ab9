#include "ui/output.h"

#include <iostream>
#include <streambuf>

#include "sys/terminal.h"

namespace norvane::ui {

namespace {

// An unbuffered stream buffer that hands every write to Print.
class PrintBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Print(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    // An end-of-file argument carries no character to write; not_eof reports success, where
    // returning it unchanged would signal failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Print(std::string_view(&ch, 1));
    return c;
  }
};

// "<mark>msg" in `style` when `colour`, with the line end.
std::string Line(std::string_view mark, std::string_view msg, const Style& style, bool colour) {
  std::string text(mark);
  text += msg;
  return style.Render(text, colour) + "\n";
}

}  // namespace

void Output::Print(std::string_view text) const {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

void Output::Success(std::string_view msg) const { Print(Line("✓ ", msg, SuccessStyle, colour)); }
void Output::Error(std::string_view msg) const {
  Print(Line("✗ ", msg, ErrorStyle, colour));
  // Takes the bare message, without mark, style or line end.
  if (log != nullptr) log->errors.emplace_back(msg);
}

void Output::Warn(std::string_view msg) const {
  Print(Line("⚠ ", msg, WarnStyle, colour));
  if (log != nullptr) log->warnings.emplace_back(msg);
}

void Output::Info(std::string_view msg) const { Print(Line("● ", msg, AccentStyle, colour)); }

std::string Output::Render(const Style& style, std::string_view text) const { return style.Render(text, colour); }

std::ostream& StdoutStream() {
  static PrintBuf buf;
  static std::ostream out(&buf);
  return out;
}

Output ProcessStdout() {
  return Output{.stream = StdoutStream(),
                .terminal = sys::IsTerminal(sys::kStdoutFd),
                .colour = ColourEnabled(),
                .fd = sys::kStdoutFd};
}

Input ProcessStdin() {
  return Input{.stream = std::cin, .terminal = sys::IsTerminal(sys::kStdinFd), .fd = sys::kStdinFd};
}

}  // namespace norvane::ui
