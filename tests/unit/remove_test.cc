#include "sys/remove.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "remove_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    outside_ = dir_ / "outside";
    fs::create_directories(outside_ / "sub");
    Touch(outside_ / "keep.txt");
  }
  void TearDown() override {
    if (!bound_.empty()) ::umount2(bound_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto& e : fs::recursive_directory_iterator(dir_, ignored)) {
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_);
  }
  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The outside tree is whole again after a removal near it.
  void ExpectOutsideIntact() {
    EXPECT_TRUE(fs::is_regular_file(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(outside_ / "sub"));
  }

  fs::path dir_;
  fs::path outside_;
  fs::path bound_;  // a read-only bind mount to undo, if any
};

TEST_F(RemoveTest, RemoveAllTakesANestedTree) {
  fs::path t = dir_ / "t";
  fs::create_directories(t / "a" / "b" / "c");
  Touch(t / "a" / "b" / "c" / "f");
  Touch(t / "top");
  ASSERT_TRUE(RemoveAll(t.string()));
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(RemoveTest, RemoveAllOfAMissingPathIsSuccess) { EXPECT_TRUE(RemoveAll((dir_ / "missing").string())); }

TEST_F(RemoveTest, RemoveAllUnlinksLinksWithoutEnteringThem) {
  fs::path t = dir_ / "t";
  fs::create_directories(t);
  fs::create_directory_symlink(outside_, t / "to-dir");
  fs::create_symlink(outside_ / "keep.txt", t / "to-file");
  fs::create_symlink(dir_ / "nowhere", t / "dangling");
  ASSERT_TRUE(RemoveAll(t.string()));
  EXPECT_FALSE(fs::exists(t));
  ExpectOutsideIntact();
}

TEST_F(RemoveTest, RemoveAllOfALinkToAFolderRemovesOnlyTheLink) {
  fs::path link = dir_ / "dist";
  fs::create_directory_symlink(outside_, link);
  ASSERT_TRUE(RemoveAll(link.string()));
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
    const std::string locked = (t / "locked").string();
    if (::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here";
    }
    bound_ = locked;
    ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    why = "read-only file system";
  } else {
    ASSERT_EQ(::chmod((t / "locked").c_str(), 0555), 0);
  }
  auto removed = RemoveAll(t.string());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "unlinkat " + (t / "locked" / "f").string() + ": " + why);
  EXPECT_FALSE(fs::exists(t / "free"));
  EXPECT_FALSE(fs::exists(t / "z"));
  EXPECT_TRUE(fs::exists(t / "locked" / "f"));
}

TEST_F(RemoveTest, RemoveTakesOneEntryOfAnyKind) {
  struct Case {
    std::string name;
    void (*make)(const fs::path& at, const fs::path& outside);
    std::string error;  // "" when the removal succeeds
  } cases[] = {
      {"file", [](const fs::path& at, const fs::path&) { Touch(at); }, ""},
      {"empty-dir", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, ""},
      {"link-to-dir", [](const fs::path& at, const fs::path& o) { fs::create_directory_symlink(o, at); }, ""},
      {"dangling", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "none", at); }, ""},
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
    auto removed = Remove(at.string());
    if (c.error.empty()) {
      EXPECT_TRUE(removed) << c.name << ": " << removed.error().message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.name;
    } else {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error().message(), "remove " + at.string() + ": " + c.error) << c.name;
    }
  }
  ExpectOutsideIntact();
}

}  // namespace
}  // namespace norvane::sys
