#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tui/key.h"
#include "tui/program.h"
#include "tui/render.h"

namespace norvane::tui {
namespace {

std::vector<std::string> Names(const Decoded& d) {
  std::vector<std::string> names;
  for (const KeyMsg& k : d.keys) names.push_back(k.name);
  return names;
}

TEST(DecodeKeys, BytesBecomeNamedKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"q", {"q"}},
      {"\x03", {"ctrl+c"}},
      {"\r", {"enter"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"backspace"}},
      {"\t", {"tab"}},
      {"\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {" ", {"space"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH", {"up", "home"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[3~\x1b[5~\x1b[6~\x1b[Z", {"delete", "pgup", "pgdown", "shift+tab"}},
      {"\x1b[1;5C\x1b[1;2A\x1b[3;5~", {"ctrl+right", "shift+up", "ctrl+delete"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b[A", {"esc", "up"}},
      {"é日🙂", {"é", "日", "🙂"}},
      {"ab\x1b[200~cd", {"a", "b", "c", "d"}},    // unknown sequences are dropped
      {"\x1b[?1;2c", {}},                         // a terminal's report, not a key
      {"a\xff\xc0\x80\xed\xa0\x80z", {"a", "z"}},  // invalid UTF-8 and surrogates dropped
      {"\xc2\x9b", {}},                           // C1 control (CSI) never typed
  };
  for (const Case& c : cases) {
    Decoded d = DecodeKeys(c.bytes, false);
    EXPECT_EQ(Names(d), c.names) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.used, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeKeys, PrintableKeysCarryTheirTextOthersNone) {
  Decoded d = DecodeKeys("aé \r\x1b[A\x1bx", false);
  std::vector<std::string> texts;
  for (const KeyMsg& k : d.keys) texts.push_back(k.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "é", " ", "", "", ""}));
}

TEST(DecodeKeys, IncompleteTailWaitsUnlessFlushed) {
  struct Case {
    std::string bytes;
    std::vector<std::string> waiting;  // keys before the incomplete tail
    size_t used;
    std::vector<std::string> flushed;  // all keys when no more bytes come
  } cases[] = {
      {"\x1b", {}, 0, {"esc"}},
      {"a\x1b", {"a"}, 1, {"a", "esc"}},
      {"\x1b[", {}, 0, {"alt+["}},
      {"\x1b[1;", {}, 0, {}},
      {"\x1bO", {}, 0, {"alt+O"}},
      {"x\xc3", {"x"}, 1, {"x"}},
      {"\xe6\x97", {}, 0, {}},
  };
  for (const Case& c : cases) {
    Decoded waiting = DecodeKeys(c.bytes, false);
    EXPECT_EQ(Names(waiting), c.waiting) << testing::PrintToString(c.bytes);
    EXPECT_EQ(waiting.used, c.used) << testing::PrintToString(c.bytes);
    Decoded flushed = DecodeKeys(c.bytes, true);
    EXPECT_EQ(Names(flushed), c.flushed) << testing::PrintToString(c.bytes);
    EXPECT_EQ(flushed.used, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  // The rest of a split sequence completes it.
  EXPECT_EQ(Names(DecodeKeys(std::string("\x1b") + "[A", false)), std::vector<std::string>{"up"});
}

TEST(DecodeKeys, ArbitraryBytesNeverTypeControlCharacters) {
  // Whatever arrives (line noise, binary pasted into the terminal), typed text
  // holds only whole, printable UTF-8 characters and decoding always ends.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  static constexpr char kAlphabet[] = "\x1b[O;~1A\x7f\x03\r\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xc2\x9b\xff";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    size_t len = next() % 24;
    for (size_t i = 0; i < len; ++i) {
      bytes += (next() % 4 == 0) ? static_cast<char>(next() % 256) : alphabet[next() % alphabet.size()];
    }
    for (bool flush : {false, true}) {
      Decoded d = DecodeKeys(bytes, flush);
      ASSERT_LE(d.used, bytes.size());
      if (flush) {
        ASSERT_EQ(d.used, bytes.size()) << testing::PrintToString(bytes);
      }
      for (const KeyMsg& k : d.keys) {
        ASSERT_FALSE(k.name.empty());
        if (k.text.empty()) continue;
        EXPECT_EQ(DecodeKeys(k.text, true).keys.size(), 1u) << "one whole character: " << testing::PrintToString(k.text);
        for (unsigned char c : k.text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << testing::PrintToString(bytes);
        EXPECT_NE(k.text, "\xc2\x9b");
      }
    }
  }
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"⣾  Building space...", 20},
      {"\x1b[1;38;2;16;185;129m✓ done\x1b[0m", 6},
      {"日本", 4},
      {"e\xcc\x81", 1},  // e + combining acute
      {"a\tb", 9},
      {"> 🚀✅⚡⭐", 10},     // emoji outside the CJK blocks take two columns as well
      {"👍\xf0\x9f\x8f\xbd", 4},  // a skin tone modifier is a wide character of its own
      {"x\xe2\x80\x8by", 2},      // zero-width space
      {"a\xff" "b", 3},             // a broken byte shows as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(RowCount, WrapsLongLinesAtTheWidth) {
  std::vector<std::string> lines = {std::string(60, 'x'), "", std::string(30, 'y')};
  EXPECT_EQ(RowCount(lines, 100), 3);
  EXPECT_EQ(RowCount(lines, 30), 4);  // 2 + 1 + 1: a full-width line takes one row
  EXPECT_EQ(RowCount(lines, 29), 6);
  EXPECT_EQ(RowCount(lines, 0), 3);
}

TEST(Renderer, RedrawsInPlaceAndCountsRewrappedRows) {
  Renderer r;
  std::string line(60, 'x');
  EXPECT_EQ(r.Draw(line + "\nsecond\n", 100, 30), line + "\r\nsecond\r\n");
  EXPECT_EQ(r.Draw(line + "\nsecond\n", 100, 30), "") << "an unchanged view is not redrawn";
  // Same frame at 100 columns: three rows (the cursor sits on the empty last one).
  EXPECT_EQ(r.Draw("a\n", 100, 30), "\r\x1b[2A\x1b[Ja\r\n");
  // After a shrink to 25 columns the terminal re-wraps a 60-column line onto 3 rows.
  r.Draw(line + "\n", 100, 30);
  EXPECT_EQ(r.Draw("b\n", 25, 30), "\r\x1b[3A\x1b[Jb\r\n");
  EXPECT_EQ(r.Draw("b\n", 25, 30, /*force=*/true), "\r\x1b[1A\x1b[Jb\r\n");
}

TEST(Renderer, KeepsTheBottomOfATallFrameAndFinishesBelowIt) {
  Renderer r;
  EXPECT_EQ(r.Draw("1\n2\n3\n4", 80, 2), "3\r\n4");
  // The final frame ends with the cursor on a fresh line, shown again.
  EXPECT_EQ(r.Finish("done", 80, 2), "\r\x1b[1A\x1b[Jdone\r\n\x1b[?25h");
  Renderer r2;
  r2.Draw("x\n", 80, 24);
  EXPECT_EQ(r2.Finish("x\n", 80, 24), "\x1b[?25h");
}

TEST(Renderer, PrintsAboveTheFrameAndRedrawsItBelow) {
  Renderer r;
  r.Draw("⣾  Building space...\n", 80, 24);
  // The frame is erased, the text written with terminal line ends, and the
  // next Draw starts a fresh frame below the text even for an unchanged view.
  EXPECT_EQ(r.PrintAbove("vite v6\nbuilt\n", 80), "\r\x1b[1A\x1b[Jvite v6\r\nbuilt\r\n");
  EXPECT_EQ(r.Draw("⣾  Building space...\n", 80, 24), "⣾  Building space...\r\n");
  // Text without a final line end gets one; with nothing drawn nothing is erased.
  Renderer fresh;
  EXPECT_EQ(fresh.PrintAbove("partial", 80), "partial\r\n");
}

}  // namespace
}  // namespace norvane::tui
