#include "base/utf8.h"

#include <gtest/gtest.h>


namespace norvane::base {
namespace {

// A cut-off character has length 0, so a reader can wait for more bytes. A broken one has the
// length to skip: F0 9F 9A before "a" gives 3, which leaves the "a" to be read next.
TEST(Utf8, ReadRuneTellsCutOffFromBroken) {
  struct Case {
    std::string in;
    RuneRead::State state;
    size_t len;
    char32_t code;
  } cases[] = {
      {"a", RuneRead::kOk, 1, 'a'},
      {"é", RuneRead::kOk, 2, 0xe9},
      {"界x", RuneRead::kOk, 3, 0x754c},
      {"🚀", RuneRead::kOk, 4, 0x1f680},
      {"\xf0\x9f\x9a", RuneRead::kIncomplete, 0, 0},  // more may arrive
      {"\xe7", RuneRead::kIncomplete, 0, 0},
      {"\xff", RuneRead::kInvalid, 1, 0},
      {"\x80", RuneRead::kInvalid, 1, 0},               // a lone continuation byte
      {"\xc0\xaf", RuneRead::kInvalid, 1, 0},           // overlong
      {"\xe0\x80\xaf", RuneRead::kInvalid, 1, 0},       // overlong
      {"\xed\xa0\x80", RuneRead::kInvalid, 1, 0},       // surrogate
      {"\xf4\x90\x80\x80", RuneRead::kInvalid, 1, 0},   // above U+10FFFF
      {"\xf0\x9f\x9a" "a", RuneRead::kInvalid, 3, 0},   // skips the valid start
  };
  for (const Case& c : cases) {
    RuneRead r = ReadRune(c.in, 0);
    EXPECT_EQ(r.state, c.state) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
    if (c.state == RuneRead::kOk) {
      EXPECT_EQ(r.code, c.code) << c.in;
    }
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, rune), c.state == RuneRead::kOk ? c.len : 0) << c.in;
  }
  std::string back;
  for (char32_t r : {U'a', U'é', U'界', U'🚀'}) AppendRune(back, r);
  EXPECT_EQ(back, "aé界🚀");
}

TEST(Utf8, StepsOverWholeCharacters) {
  const std::string s = "aé🚀b";  // starts at 0, 1, 3, 7
  EXPECT_EQ(NextRune(s, 0), 1u);
  EXPECT_EQ(NextRune(s, 1), 3u);
  EXPECT_EQ(NextRune(s, 3), 7u);
  // The string is 1 + 2 + 4 + 1 = 8 bytes long, and a step at either end stays where it is.
  EXPECT_EQ(NextRune(s, 8), 8u);
  EXPECT_EQ(PrevRune(s, 8), 7u);
  EXPECT_EQ(PrevRune(s, 7), 3u);
  EXPECT_EQ(PrevRune(s, 3), 1u);
  EXPECT_EQ(PrevRune(s, 0), 0u);
}

TEST(Utf8, RuneWidthFollowsTheTerminal) {
  struct Case {
    char32_t r;
    int width;
  } cases[] = {
      {U'a', 1},      {U'é', 1},       {U'界', 2},      {U'한', 2},      {0x1f680, 2} /* rocket */,
      {0x2705, 2} /* check mark */,    {0x1f600, 2},    {0x0301, 0} /* combining acute */,
      {0x200b, 0} /* zero-width space */,               {0xfe0f, 0} /* variation selector */,
  };
  for (const Case& c : cases) EXPECT_EQ(RuneWidth(c.r), c.width) << std::hex << uint32_t(c.r);
}

TEST(Utf8, NfcFormComposesAndLeavesTheRestAlone) {
  EXPECT_EQ(NfcForm("cafe\u0301.ts"), "caf\u00e9.ts");
  EXPECT_EQ(NfcForm("caf\u00e9.ts"), "caf\u00e9.ts");
  EXPECT_EQ(NfcForm("\u212a.ts"), "K.ts");  // the Kelvin sign is K
  EXPECT_EQ(NfcForm("plain/ascii.ts"), "plain/ascii.ts");
  EXPECT_EQ(NfcForm("bad\xff\u00e9"), "bad\xff\u00e9");  // not UTF-8: unchanged
  EXPECT_EQ(NfcForm(""), "");
}

TEST(Utf8, RunesStepOverEveryByteOnce) {
  struct Step {
    size_t offset, size;
    char32_t code;
    bool valid;
  };
  struct Case {
    std::string text;
    std::vector<Step> steps;
  } cases[] = {
      {"", {}},
      {"a\xff\u00e9", {{0, 1, 'a', true}, {1, 1, 0xFFFD, false}, {2, 2, 0xE9, true}}},
      // A sequence cut off by the end: each byte a broken step of its own.
      {"\xe2\x82", {{0, 1, 0xFFFD, false}, {1, 1, 0xFFFD, false}}},
      {"\U0001F600!", {{0, 4, 0x1F600, true}, {4, 1, '!', true}}},
  };
  for (const Case& c : cases) {
    std::vector<Step> got;
    for (const Rune& r : Runes(c.text)) got.push_back({r.offset, r.size, r.code, r.valid});
    ASSERT_EQ(got.size(), c.steps.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.steps[i].offset) << c.text << " step " << i;
      EXPECT_EQ(got[i].size, c.steps[i].size) << c.text << " step " << i;
      EXPECT_EQ(got[i].code, c.steps[i].code) << c.text << " step " << i;
      EXPECT_EQ(got[i].valid, c.steps[i].valid) << c.text << " step " << i;
    }
  }
  EXPECT_TRUE(ValidUtf8("caf\u00e9"));
  EXPECT_FALSE(ValidUtf8("caf\xc3"));
}

}  // namespace
}  // namespace norvane::base
