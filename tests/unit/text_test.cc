#include "base/text.h"

#include <gtest/gtest.h>

namespace norvane::base {
namespace {

// The NUL row gives its length, since a bare literal would end at the first NUL; it shows that NUL
// is not trimmed.
TEST(Text, TrimSpaceTakesOffAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r", ""},
      {"word", "word"},
      {"  two words \n", "two words"},
      {"\r\nline\r\n", "line"},
      {"inner \t space", "inner \t space"},
      {"\xc2\xa0nbsp\xc2\xa0", "\xc2\xa0nbsp\xc2\xa0"},  // only ASCII white space counts
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Each input character is escaped once: "<" gives "&lt;", never "&amp;lt;".
TEST(Text, EscapeHtmlEscapesTheFiveSpecialCharacters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"plain café", "plain café"},
      {"a & b", "a &amp; b"},
      {"<script>", "&lt;script&gt;"},
      {R"(say "hi")", "say &#34;hi&#34;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},  // never left as an entity
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeHtml(c.in), c.want) << c.in;
}

TEST(Text, AsciiLowerLowersOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLower("HTTPS://Example.COM"), "https://example.com");
  // "À" lies outside ASCII and keeps its case.
  EXPECT_EQ(AsciiLower("ÀB"), "Àb");
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace norvane::base
