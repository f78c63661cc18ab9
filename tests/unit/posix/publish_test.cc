// Version bump cases that only a POSIX system can hold: a file still read
// through a descriptor opened before the rename, and a folder without write
// permission.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../publish_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::publish {
namespace {

namespace fs = std::filesystem;

TEST_F(VersionFilesTest, OldFileIsReplacedNotRewritten) {
  // A reader that opened the file before the bump keeps the old bytes: the
  // new content is a new file renamed into place, so a kill half-way through
  // the write can never leave a truncated package.json.
  ASSERT_TRUE(test::WriteFile(dir_ + "/package.json", "{\"version\": \"1.0.0\"}"));
  sys::Fd before(::open((dir_ + "/package.json").c_str(), O_RDONLY));
  ASSERT_GE(before.get(), 0);
  ASSERT_TRUE(SetVersionInFiles(dir_, "1.0.0", "1.0.1"));
  char buf[64] = {};
  ASSERT_GT(::pread(before.get(), buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "{\"version\": \"1.0.0\"}");
  EXPECT_EQ(Read("package.json"), "{\"version\": \"1.0.1\"}");
}

TEST_F(VersionFilesTest, FailedWriteLeavesTheOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  ASSERT_TRUE(test::WriteFile(dir_ + "/package.json", "{\"version\": \"1.0.0\"}"));
  ASSERT_TRUE(test::WriteFile(dir_ + "/space.manifest.json", "{\"version\": \"1.0.0\"}"));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto s = SetVersionInFiles(dir_, "1.0.0", "2.0.0");
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to update package.json: ")) << s.error().message();
  EXPECT_EQ(Read("package.json"), "{\"version\": \"1.0.0\"}");
  EXPECT_EQ(Read("space.manifest.json"), "{\"version\": \"1.0.0\"}");
}

}  // namespace
}  // namespace norvane::publish
