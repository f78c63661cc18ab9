#include "sys/crypto.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvane::sys
