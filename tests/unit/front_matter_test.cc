#include "cmd/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvane::cmd {
namespace {

TEST(FrontMatter, OpensWithDashesAndEndsAtTheNextDashLine) {
  struct Case {
    std::string text;
    std::optional<std::string> block;
  };
  const Case cases[] = {
      {"---\nid: a\nname: b\n---\nbody", "id: a\nname: b"},
      {"---\n\n---\n", ""},                     // an empty block
      {"---\nid: a\n----\n", "id: a"},          // "\n---" ends it, whatever follows
      {"---\nid: a\n---\nx\n---\n", "id: a"},   // the first closing line
      {"---\r\nid: a\r\n---\r\n", std::nullopt}, // Windows line ends
      {"---\n---\n", std::nullopt},             // the opening line's own end cannot close it
      {"\n---\nid: a\n---\n", std::nullopt},    // not at the start
      {"---\nid: a\n", std::nullopt},           // never closed
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = FrontMatter(c.text);
    ASSERT_EQ(got.has_value(), c.block.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.block) << c.text;
    }
  }
}

}  // namespace
}  // namespace norvane::cmd
