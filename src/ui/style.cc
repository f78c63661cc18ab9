#include "ui/style.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/hex.h"
#include "sys/env.h"
#include "sys/os_error.h"
#include "sys/terminal.h"

namespace norvane::ui {

namespace {

// The colour channel written as two hex digits at `at` ("#RRGGBB").
int HexByte(std::string_view hex, size_t at) {
  return std::max(base::HexValue(hex[at]), 0) * 16 + std::max(base::HexValue(hex[at + 1]), 0);
}

// The errno of the first failed write to standard output, or 0.
std::atomic<int> first_write_error{0};

std::atomic<bool> plain_forced{false};

std::atomic<bool> diverted{false};

void NoteWriteError(int err) {
  if (diverted.load()) return;
  int none = 0;
  first_write_error.compare_exchange_strong(none, err != 0 ? err : EIO);
}

}  // namespace

bool ColourEnabled() {
  static const bool enabled = [] {
    if (!sys::EnvValue("NO_COLOR").value_or("").empty()) return false;
    if (sys::EnvValue("TERM") == "dumb") return false;
    return sys::IsTerminal(sys::kStdoutFd);
  }();
  return enabled && !plain_forced.load();
}

void ForcePlain() { plain_forced.store(true); }

bool PlainForced() { return plain_forced.load(); }

std::string Style::Render(std::string_view text) const { return Render(text, ColourEnabled()); }

std::string Style::Render(std::string_view text, bool colour) const {
  std::string out;
  if (colour && (bold_ || !fg_.empty())) {
    out += "\x1b[";
    if (bold_) out += "1;";
    out += fmt::format("38;2;{};{};{}m", HexByte(fg_, 1), HexByte(fg_, 3), HexByte(fg_, 5));
    out += text;
    out += "\x1b[0m";
  } else {
    out += text;
  }
  // The margin comes after the reset sequence and is added to plain text too.
  for (int i = 0; i < margin_bottom_; ++i) out += '\n';
  return out;
}

void Print(std::string_view text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // A short write skips the flush, which could otherwise overwrite the errno of the write.
  if (!written || std::fflush(stdout) != 0) NoteWriteError(errno);
}

base::Status FlushOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) NoteWriteError(errno);
  // Writers that bypass Print (a child's progress line through stdio) leave
  // only the stream's error flag behind.
  if (std::ferror(stdout) != 0) NoteWriteError(EIO);
  int err = first_write_error.load();
  if (err == 0) return {};
  return base::Unexpected(base::Wrapf(sys::FromErrno(err), "could not write to standard output"));
}

void StandardOutputDiverted() {
  // What failed before counts: that was the real standard output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteWriteError(EIO);
  diverted.store(true);
}

}  // namespace norvane::ui
