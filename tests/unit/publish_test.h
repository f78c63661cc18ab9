// The fixture of the version bump tests: a temporary project folder.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "publish/publish.h"
#include "test_files.h"

namespace norvane::publish {

// Gives each test an empty folder in dir_ to fill with its own project files.
class VersionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("publish_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    namespace fs = std::filesystem;
    // Owner rights come back first, since a folder without write permission cannot be emptied.
    fs::permissions(test::FsPath(dir_), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(test::FsPath(dir_));
  }
  // The marker tells an absent file from an empty one.
  std::string Read(const std::string& name) { return test::ReadFile(dir_ + "/" + name).value_or("<missing>"); }
  std::string dir_;
};

}  // namespace norvane::publish
