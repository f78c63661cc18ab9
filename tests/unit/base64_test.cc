#include "base/base64.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace norvane::base {
namespace {

// A plain bit-by-bit encoder, the oracle.
std::string RefBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    for (count += 8; count >= 6; count -= 6) out += kAlphabet[(bits >> (count - 6)) & 63];
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string Random(size_t size, std::mt19937& rng) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Xor(std::string s, std::string_view mask) {
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ mask[i % mask.size()]);
  return s;
}

TEST(Base64, RfcVectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const Case& c : cases) {
    std::string out(Base64Size(c.in.size()), '\0');
    EXPECT_EQ(Base64Into(c.in, out.data()), out.size()) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(RefBase64(c.in), c.want) << c.in;
  }
}

// Every length from 0 to 300 crosses the fast 6-byte steps, the 3-byte
// groups and both paddings; larger sizes cross whole mask periods.
std::vector<size_t> Sizes() {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (size_t n : {4095u, 4096u, 65536u, 86016u, 86017u, 1000003u}) sizes.push_back(n);
  return sizes;
}

TEST(Base64, MatchesTheOracleAndWritesExactlyItsSize) {
  std::mt19937 rng(7);
  for (size_t n : Sizes()) {
    std::string in = Random(n, rng);
    std::string out(Base64Size(n) + 1, '#');  // one guard byte after the text
    ASSERT_EQ(Base64Into(in, out.data()), Base64Size(n)) << n;
    EXPECT_EQ(out.back(), '#') << n;
    out.pop_back();
    ASSERT_EQ(out, RefBase64(in)) << n;
  }
}

TEST(Base64, MaskedEqualsXorThenEncode) {
  std::mt19937 rng(11);
  // Lengths with every remainder against the 6-byte step, the brain key's
  // 28, and one past the masks kept on the stack.
  for (size_t mask_size : {1u, 4u, 6u, 9u, 28u, 64u, 65u, 100u}) {
    std::string mask = Random(mask_size, rng);
    for (size_t n : Sizes()) {
      std::string in = Random(n, rng);
      std::string out(Base64Size(n) + 1, '#');
      ASSERT_EQ(MaskedBase64Into(in, mask, out.data()), Base64Size(n)) << mask_size << " " << n;
      EXPECT_EQ(out.back(), '#');
      out.pop_back();
      ASSERT_EQ(out, RefBase64(Xor(in, mask))) << mask_size << " " << n;
    }
  }
  std::string in = Random(100, rng), out(Base64Size(100), '\0');
  MaskedBase64Into(in, "", out.data());
  EXPECT_EQ(out, RefBase64(in));
}

}  // namespace
}  // namespace norvane::base
