// The fixture of the file system tests: a temporary folder with a tree in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/fs.h"
#include "test_files.h"

namespace norvane::sys {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("fs_test");
    ASSERT_FALSE(dir_.empty());
    tree_ = dir_ + "/tree";
    ASSERT_TRUE(MkdirAll(tree_));
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(dir_)); }
  std::vector<std::string> Names(const std::string& dir) {
    auto names = ReadDirNames(dir);
    return names ? *names : std::vector<std::string>{"<" + names.error().message() + ">"};
  }
  std::string dir_, tree_;
};

}  // namespace norvane::sys
