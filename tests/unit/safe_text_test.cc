#include "base/safe_text.h"

#include <gtest/gtest.h>

namespace norvane::base {
namespace {

constexpr std::string_view kR = "\uFFFD";

// The count matters: each stray byte gives its own mark, so "\xff\xfe" expects R(2), while U+009B,
// one character of two bytes, expects R(1).
std::string R(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kR;
  return out;
}

TEST(SafeText, TerminalSafeReplacesWhatSteersTheTerminal) {
  struct Case {
    std::string in, single_line, lines;
  } cases[] = {
      {"plain ✓ text, café 界 🚀", "plain ✓ text, café 界 🚀", "plain ✓ text, café 界 🚀"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"\x1b[2J\x1b]0;PWNED\x07✓ Published OK", R(1) + "[2J" + R(1) + "]0;PWNED" + R(1) + "✓ Published OK",
       R(1) + "[2J" + R(1) + "]0;PWNED" + R(1) + "✓ Published OK"},
      {"a\nb", "a" + R(1) + "b", "a\nb"},
      {"a\r\nb", "a" + R(2) + "b", "a\nb"},
      {"over\rwrite", "over" + R(1) + "write", "over" + R(1) + "write"},
      {std::string("nul\0x", 5), "nul" + R(1) + "x", "nul" + R(1) + "x"},
      {"del\x7f", "del" + R(1), "del" + R(1)},
      {"csi\u009b2J", "csi" + R(1) + "2J", "csi" + R(1) + "2J"},  // C1 as a character
      {"raw\x9b" "2J", "raw" + R(1) + "2J", "raw" + R(1) + "2J"},  // C1 as a lone byte
      {"bad\xff\xfe", "bad" + R(2), "bad" + R(2)},
      {"cut\xe7", "cut" + R(1), "cut" + R(1)},
      {"txt\u202eexe.sh", "txt" + R(1) + "exe.sh", "txt" + R(1) + "exe.sh"},
      {"iso\u2066x\u2069", "iso" + R(1) + "x" + R(1), "iso" + R(1) + "x" + R(1)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.single_line) << c.in;
    // Keeping line ends also turns "\r\n" into "\n", where the default mode gives two marks. A
    // lone "\r" is still replaced, as it would let later text overwrite the line.
    EXPECT_EQ(TerminalSafe(c.in, LineEnds::kKeep), c.lines) << c.in;
  }
}

TEST(SafeText, EscapedNameShowsControlsAsEscapes) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"src/pages/index.vue", "src/pages/index.vue"},
      {"café 界.ts", "café 界.ts"},
      {"a\nb.ts", "a\\nb.ts"},
      {"\x1b[2J.ts", "\\u001b[2J.ts"},
      {"tab\there\r\b\f", "tab\\there\\r\\b\\f"},
      {std::string("a\0", 2), "a\\u0000"},
      {"del\x7f", "del\\u007f"},
      {"csi\u009b", "csi\\u009b"},
      {"bad\xff.ts", "bad\\xff.ts"},
      {"txt\u202eexe.sh", "txt\\u202eexe.sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedName(c.in), c.shown) << c.in;
}

}  // namespace
}  // namespace norvane::base
