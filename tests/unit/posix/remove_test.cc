// Removal cases that only a POSIX system can hold: symbolic links in and at
// the tree, and entries that may not be deleted (a 0555 folder, a read-only
// bind mount).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../remove_test.h"
#include "../test_files.h"
#include "sys/remove.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;

TEST_F(RemoveTest, RemoveAllUnlinksLinksWithoutEnteringThem) {
  fs::path t = dir_ / "t";
  fs::create_directories(t);
  fs::create_directory_symlink(outside_, t / "to-dir");
  fs::create_symlink(outside_ / "keep.txt", t / "to-file");
  fs::create_symlink(dir_ / "nowhere", t / "dangling");
  ASSERT_TRUE(RemoveAll(test::ToolPath(t)));
  EXPECT_FALSE(fs::exists(t));
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, RemoveAllOfALinkToAFolderRemovesOnlyTheLink) {
  fs::path link = dir_ / "dist";
  fs::create_directory_symlink(outside_, link);
  ASSERT_TRUE(RemoveAll(test::ToolPath(link)));
  EXPECT_FALSE(fs::is_symlink(link));
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, RemoveAllGoesOnPastAnEntryItMayNotDelete) {
  fs::path t = dir_ / "t";
  fs::create_directories(t / "locked");
  fs::create_directories(t / "free");
  Touch(t / "locked" / "f");
  Touch(t / "free" / "f");
  Touch(t / "z");
  // A user may not write a 0555 folder; root, who may, meets a read-only
  // mount instead.
  std::string why = "permission denied";
  if (::geteuid() == 0) {
    const std::string locked = test::ToolPath(t / "locked");
    if (::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here";
    }
    bound_ = locked;
    ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    why = "read-only file system";
  } else {
    ASSERT_EQ(::chmod((t / "locked").c_str(), 0555), 0);
  }
  auto removed = RemoveAll(test::ToolPath(t));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "unlinkat " + test::ToolPath(t / "locked" / "f") + ": " + why);
  EXPECT_FALSE(fs::exists(t / "free"));
  EXPECT_FALSE(fs::exists(t / "z"));
  EXPECT_TRUE(fs::exists(t / "locked" / "f"));
}

}  // namespace
}  // namespace norvane::sys
