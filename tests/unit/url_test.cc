#include "net/url.h"

#include <gtest/gtest.h>

namespace norvane::net {
namespace {

TEST(Url, ParseHttpUrlSplitsTheAddress) {
  struct Case {
    std::string_view in;
    bool https;
    std::string_view scheme, authority, hostport, host, port, path;
  } cases[] = {
      {"http://example.com", false, "http://", "example.com", "example.com", "example.com", "", ""},
      {"HTTPS://Example.com/npm/", true, "HTTPS://", "Example.com", "Example.com", "Example.com", "", "/npm/"},
      {"https://u:p@h:8443/a?b#c", true, "https://", "u:p@h:8443", "h:8443", "h", "8443", "/a?b#c"},
      {"http://a@b@h/x", false, "http://", "a@b@h", "h", "h", "", "/x"},  // the last "@" ends the credentials
      {"http://h?q", false, "http://", "h", "h", "h", "", "?q"},
      {"http://h#f", false, "http://", "h", "h", "h", "", "#f"},
      {"http://[::1]:5173/", false, "http://", "[::1]:5173", "[::1]:5173", "[::1]", "5173", "/"},
      {"http://[::1", false, "http://", "[::1", "[::1", "[::1", "", ""},
      {"http://[::1]x", false, "http://", "[::1]x", "[::1]x", "[::1]", "", ""},
      {"http://h:", false, "http://", "h:", "h:", "h", "", ""},
      {"http://h:8o", false, "http://", "h:8o", "h:8o", "h", "8o", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseHttpUrl(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->https, c.https) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->authority, c.authority) << c.in;
    EXPECT_EQ(u->hostport, c.hostport) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(Url, ParseHttpUrlNamesTheProblem) {
  struct Case {
    std::string_view in;
    UrlProblem problem;
  } cases[] = {
      {"", UrlProblem::kNotHttp},
      {"example.com", UrlProblem::kNotHttp},
      {"ftp://example.com", UrlProblem::kNotHttp},
      {"//example.com", UrlProblem::kNotHttp},
      {"http:/example.com", UrlProblem::kNotHttp},
      {"mailto:a@b", UrlProblem::kNotHttp},
      {"http://", UrlProblem::kNoHost},
      {"https:///npm", UrlProblem::kNoHost},
      {"http://:8080", UrlProblem::kNoHost},
      {"http://user@/x", UrlProblem::kNoHost},
  };
  for (const Case& c : cases) {
    auto u = ParseHttpUrl(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error(), c.problem) << c.in;
  }
}

// An absent or empty port gives the scheme's default, 80 or 443. A port that is written but not a
// plain number from 1 to 65535 gives nullopt, not the default; 65536 must not wrap to 0 in
// uint16_t.
TEST(Url, HostNameAndPortNumber) {
  struct Case {
    std::string_view in;
    // Empty brackets give an empty name, which is distinct from nullopt for a bracket left open or
    // followed by other text.
    std::optional<std::string_view> host;
    std::optional<uint16_t> port;
  } cases[] = {
      {"http://h", "h", 80},
      {"https://h", "h", 443},
      {"https://h:", "h", 443},
      {"http://h:1", "h", 1},
      {"http://h:65535", "h", 65535},
      {"http://h:0", "h", std::nullopt},
      {"http://h:65536", "h", std::nullopt},
      {"https://h:99999", "h", std::nullopt},
      {"http://h:8o", "h", std::nullopt},
      {"http://h:+80", "h", std::nullopt},
      {"http://[::1]:8080", "::1", 8080},
      {"http://[::1]", "::1", 80},
      {"http://[]", "", 80},
      {"http://[::1", std::nullopt, 80},
      {"http://[::1]x", std::nullopt, 80},
  };
  for (const Case& c : cases) {
    auto u = ParseHttpUrl(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->HostName(), c.host) << c.in;
    EXPECT_EQ(u->PortNumber(), c.port) << c.in;
  }
}

// Exactly one slash joins the two, however many end the base: "/npm///" and "pkg" give "/npm/pkg".
// The base's own path and credentials stay.
TEST(Url, JoinUrlPutsTheTailBelowTheBase) {
  struct Case {
    std::string_view base, tail, want;
  } cases[] = {
      {"https://registry.example", "pkg/latest", "https://registry.example/pkg/latest"},
      {"https://registry.example/", "pkg/latest", "https://registry.example/pkg/latest"},
      {"https://registry.example/npm///", "pkg", "https://registry.example/npm/pkg"},
      {"HTTP://u:p@127.0.0.1:4873/a/b", "@s/cli/latest", "HTTP://u:p@127.0.0.1:4873/a/b/@s/cli/latest"},
  };
  for (const Case& c : cases) {
    auto u = ParseHttpUrl(c.base);
    ASSERT_TRUE(u.has_value()) << c.base;
    EXPECT_EQ(JoinUrl(*u, c.tail), c.want) << c.base;
  }
}

// Any full dotted address starting with 127 counts, but the short form "127.1" does not.
TEST(Url, IsLoopbackHost) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},       {"LocalHost", true},   {"127.0.0.1", true},     {"127.255.1.2", true},
      {"[::1]", true},           {"[0:0:0:0:0:0:0:1]", true}, {"::1", false},  // unbracketed is no host
      {"128.0.0.1", false},      {"10.1.2.3", false},   {"example.com", false},  {"localhost.example", false},
      {"[::2]", false},          {"127.1", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace norvane::net
