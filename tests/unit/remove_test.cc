/*
 * Checks the two removals on real files: RemoveAll takes a whole tree and treats a missing path as
 * success, while Remove takes a single entry and reports a missing path or a full folder as an
 * error. The fixture keeps a tree beside the targets that must survive.
 */
#include "sys/remove.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "remove_test.h"
#include "test_files.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;

TEST_F(RemoveTest, RemoveAllTakesANestedTree) {
  fs::path t = dir_ / "t";
  fs::create_directories(t / "a" / "b" / "c");
  Touch(t / "a" / "b" / "c" / "f");
  Touch(t / "top");
  ASSERT_TRUE(RemoveAll(test::ToolPath(t)));
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(RemoveTest, RemoveAllOfAMissingPathIsSuccess) { EXPECT_TRUE(RemoveAll(test::ToolPath(dir_ / "missing"))); }

TEST_F(RemoveTest, RemoveTakesOneEntryOfAnyKind) {
  struct Case {
    std::string name;
    // A plain function pointer holds only lambdas without captures, so the outside folder is
    // passed in as an argument.
    void (*make)(const fs::path& at, const fs::path& outside);
    std::string error;  // "" when the removal succeeds
  } cases[] = {
      {"file", [](const fs::path& at, const fs::path&) { Touch(at); }, ""},
      {"empty-dir", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, ""},
#ifndef _WIN32
      {"link-to-dir", [](const fs::path& at, const fs::path& o) { fs::create_directory_symlink(o, at); }, ""},
      {"dangling", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "none", at); }, ""},
#endif
      {"full-dir",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         Touch(at / "f");
       },
       "directory not empty"},
      {"missing", [](const fs::path&, const fs::path&) {}, "no such file or directory"},
  };
  for (const Case& c : cases) {
    fs::path at = dir_ / c.name;
    c.make(at, outside_);
    auto removed = Remove(test::ToolPath(at));
    if (c.error.empty()) {
      EXPECT_TRUE(removed) << c.name << ": " << removed.error().message();
      // symlink_status looks at the link itself. Following it would call a dangling link missing
      // even while it was still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.name;
    } else {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error().message(), "remove " + test::ToolPath(at) + ": " + c.error) << c.name;
    }
  }
  // One case links to the outside tree, so a removal that followed the link would be noticed here.
  ExpectOutsideIntact();
}

}  // namespace
}  // namespace norvane::sys
