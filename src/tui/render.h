// The inline renderer: draws a view in place below the cursor, replacing the
// previous frame, without the alternate screen. It only builds the bytes to
// write, so it can be tested without a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::tui {

// The number of terminal columns `text` takes: escape sequences take none,
// East Asian wide characters and most emoji two, combining marks none.
int DisplayWidth(std::string_view text);

// The rows `lines` occupy on a terminal `width` columns wide, each line
// wrapping onto as many rows as it needs (width <= 0: no wrapping).
int RowCount(const std::vector<std::string>& lines, int width);

class Renderer {
 public:
  // Bytes that replace the previous frame with `view` on a terminal of the
  // given size (0 = unknown), or "" when the view is unchanged and `force` is
  // not set. The previous frame's rows are counted at the current width, so
  // a frame that the terminal re-wrapped after a resize is erased whole.
  std::string Draw(std::string_view view, int width, int height, bool force = false);

  // Bytes that erase the frame on screen, write `text` (ending it with a line
  // end when it has none) and leave the cursor below it, where the next Draw
  // puts the frame again. Lets output appear above a live frame.
  std::string PrintAbove(std::string_view text, int width);

  // Bytes that draw `view` as the last frame, move the cursor to the start of
  // the line below it and show the cursor again.
  std::string Finish(std::string_view view, int width, int height);

  // Bytes that hide the cursor while frames are drawn.
  static std::string Start();

 private:
  // Bytes that clear the frame on screen and put the cursor where it began.
  std::string Erase(int width) const;

  std::string last_view_;
  std::vector<std::string> lines_;  // the lines of the frame on screen
  bool drawn_ = false;
};

}  // namespace norvane::tui
