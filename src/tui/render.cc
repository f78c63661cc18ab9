#include "tui/render.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace norvane::tui {

namespace {

// Yields at least one line: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> SplitLines(std::string_view view) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(view.substr(start));
      return lines;
    }
    lines.emplace_back(view.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1b) {
      // CSI sequences run to their final byte; other escapes are two bytes.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        ++i;
      } else {
        i += 2;
      }
      continue;
    }
    if (b == '\t') {
      width += 8 - width % 8;
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      ++i;
      continue;
    }
    // A broken byte shows as one replacement character.
    char32_t c = 0;
    size_t len = base::DecodeRune(text, i, c);
    i += len > 0 ? len : 1;
    width += len > 0 ? base::RuneWidth(c) : 1;
  }
  return width;
}

int RowCount(const std::vector<std::string>& lines, int width) {
  int rows = 0;
  for (const std::string& line : lines) {
    int w = DisplayWidth(line);
    // Rounds up: at width 80, 80 columns take one row and 81 take two. An empty line still takes
    // one.
    rows += (width <= 0 || w == 0) ? 1 : (w + width - 1) / width;
  }
  return rows;
}

std::string Renderer::Start() { return "\x1b[?25l"; }

std::string Renderer::Draw(std::string_view view, int width, int height, bool force) {
  if (drawn_ && !force && view == last_view_) return "";
  std::vector<std::string> lines = SplitLines(view);
  // Only the bottom of a frame taller than the terminal can be redrawn.
  if (height > 0 && static_cast<int>(lines.size()) > height) lines.erase(lines.begin(), lines.end() - height);

  std::string out = Erase(width);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  last_view_ = view;
  lines_ = std::move(lines);
  drawn_ = true;
  return out;
}

std::string Renderer::Erase(int width) const {
  if (!drawn_) return "";
  std::string out = "\r";
  int rows = RowCount(lines_, width);
  // The cursor rests on the frame's last row, so 3 rows mean 2 up. One row must skip this, as
  // terminals read a count of 0 as 1.
  if (rows > 1) out += fmt::format("\x1b[{}A", rows - 1);
  return out + "\x1b[J";
}

std::string Renderer::PrintAbove(std::string_view text, int width) {
  std::string out = Erase(width);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (!text.empty() && text.back() != '\n') out += "\r\n";
  drawn_ = false;  // the next Draw starts a fresh frame below the text
  return out;
}

std::string Renderer::Finish(std::string_view view, int width, int height) {
  std::string out = Draw(view, width, height);
  // A view ending in a newline has an empty last line, so the cursor is already at a line start.
  if (!lines_.empty() && !lines_.back().empty()) out += "\r\n";
  out += "\x1b[?25h";
  return out;
}

}  // namespace norvane::tui
