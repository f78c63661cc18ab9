#include "sys/fs.h"

#include <gtest/gtest.h>

namespace norvane::sys {
namespace {

TEST(JoinPath, CleansLexically) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"", "pages/index.vue", "pages/index.vue"},
      {"/p", "pages/../x.vue", "/p/x.vue"},
      {"/p/", "./a//b", "/p/a/b"},
      {"/p", "../../..", "/"},
      {"a", "../..", ".."},
      {"/p", "", "/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(BaseAndDirName, SplitLastElement) {
  EXPECT_EQ(BaseName("a/b.txt"), "b.txt");
  EXPECT_EQ(DirName("a/b.txt"), "a");
  EXPECT_EQ(DirName("b.txt"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}

}  // namespace
}  // namespace norvane::sys
