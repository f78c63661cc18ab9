// The fixed text patterns of the command layer, matched by hand: they are
// too small to bring a regular-expression engine into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace norvane::cmd {

// A Markdown document's front matter: the text opens with a "---" line ended
// by a bare line feed, and the block runs from there to the next "\n---"
// (which may start right away: an empty block). A document whose first line
// ends in "\r\n" has none.
inline std::optional<std::string_view> FrontMatter(std::string_view text) {
  constexpr std::string_view kOpen = "---\n";
  if (!text.starts_with(kOpen)) return std::nullopt;
  const size_t end = text.find("\n---", kOpen.size());
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(kOpen.size(), end - kOpen.size());
}

}  // namespace norvane::cmd
