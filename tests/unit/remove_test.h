// The fixture of the removal tests: a temporary folder with a tree beside it
// that no removal may reach.
#pragma once

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "sys/remove.h"
#include "test_files.h"

namespace norvane::sys {

namespace fs = std::filesystem;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = test::MakeTempDir("remove_test");
    ASSERT_FALSE(dir.empty());
    dir_ = test::FsPath(dir);
    outside_ = dir_ / "outside";
    fs::create_directories(outside_ / "sub");
    Touch(outside_ / "keep.txt");
  }
  void TearDown() override {
#ifndef _WIN32
    if (!bound_.empty()) ::umount2(bound_.c_str(), MNT_DETACH);
#endif
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto& e : fs::recursive_directory_iterator(dir_, ignored)) {
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_);
  }
  static void Touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }
  // The outside tree is whole again after a removal near it.
  void ExpectOutsideIntact() {
    EXPECT_TRUE(fs::is_regular_file(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(outside_ / "sub"));
  }

  fs::path dir_;
  fs::path outside_;
  fs::path bound_;  // a read-only bind mount to undo, if any
};

}  // namespace norvane::sys
