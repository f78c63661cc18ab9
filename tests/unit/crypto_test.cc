#include "sys/crypto.h"

#include <vector>

#include <gtest/gtest.h>

#include "sys/heavy.h"

namespace norvane::sys {
namespace {

TEST(Crypto, Sha256HexKnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Sha256Hex(c.in), c.want) << c.in.size();
}

TEST(Crypto, Base64RfcVectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Base64(c.in), c.want) << c.in;
}

TEST(Crypto, Base64WritesExactlyItsOutputSize) {
  auto api = Heavy();
  ASSERT_TRUE(api);
  // Sizes around the library's internal chunk of 3 MiB too.
  for (size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 3u << 20, (3u << 20) + 1, (3u << 20) + 2}) {
    std::vector<unsigned char> in(size, 0x5a);
    size_t want = 4 * ((size + 2) / 3);
    std::vector<char> out(want + 1, '#');  // one guard byte after the output
    EXPECT_EQ((*api)->base64(in.data(), size, out.data()), want) << size;
    EXPECT_EQ(out[want], '#') << size;
  }
}

}  // namespace
}  // namespace norvane::sys
