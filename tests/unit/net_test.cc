// The parts of net/tcp.h that need no network.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::net {
namespace {

TEST(Net, IsLoopbackAddress) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.254.1", true},
      {"127.0.0.01", false},  // leading zeros are not taken (they once meant octal)
      {"127.0.0", false},
      {"127.0.0.1.", false},
      {"127.0.0.256", false},
      {"127.0.0.1000", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"localhost", false},  // a name, not an address
      {"", false},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[0000:0000::0001]", true},
      {"[::0:1]", true},
      {"[::1:0]", false},
      {"[::]", false},
      {"[::2]", false},
      {"[1::1]", false},
      {"[::ffff:127.0.0.1]", false},  // IPv4 mapped: not the IPv6 loopback
      {"[::1::]", false},
      {"[:::1]", false},
      {"[0:0:0:0:0:0:0:0:1]", false},
      {"[00000::1]", false},
      {"[::g]", false},
      {"::1", false},  // no brackets
      {"[::1", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddress(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace norvane::net
