#include "tui/render.h"

#include <fmt/format.h>

namespace norvane::tui {

namespace {

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
         (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
         (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
         (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
}

bool IsZeroWidth(char32_t c) {
  return (c >= 0x0300 && c <= 0x036f) || (c >= 0x200b && c <= 0x200f) || (c >= 0x20d0 && c <= 0x20ff) ||
         (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff;
}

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
    size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : (b & (0x7f >> len));
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3f);
    i += len;
    if (IsZeroWidth(c)) continue;
    width += IsWide(c) ? 2 : 1;
  }
  return width;
}

int RowCount(const std::vector<std::string>& lines, int width) {
  int rows = 0;
  for (const std::string& line : lines) {
    int w = DisplayWidth(line);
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
  if (!lines_.empty() && !lines_.back().empty()) out += "\r\n";
  out += "\x1b[?25h";
  return out;
}

}  // namespace norvane::tui
