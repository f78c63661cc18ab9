#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::base {
namespace {

TEST(Hex, ReadsEitherCaseAndWritesLowerCase) {
  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_GE(HexValue(c), 0) << c;
  EXPECT_EQ(HexValue('7'), 7);
  EXPECT_EQ(HexValue('b'), 11);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : std::string("gG/:@` \xff")) EXPECT_EQ(HexValue(c), -1) << c;
  std::string out = "x";
  AppendHex(out, std::string("\x00\x0f\xa5\xff", 4));
  EXPECT_EQ(out, "x000fa5ff");
}

}  // namespace
}  // namespace norvane::base
