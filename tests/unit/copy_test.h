// The fixture of the copy tests: a source and an install folder in a
// temporary folder, with helpers to fill and list them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::copy {

class CopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = test::MakeTempDir("copy_test");
    ASSERT_FALSE(root_.empty());
    src_ = root_ + "/dist";
    dst_ = root_ + "/install/space";
    ASSERT_TRUE(sys::MkdirAll(src_));
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(root_)); }

  void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path)));
    ASSERT_TRUE(test::WriteFile(path, data));
  }
  std::string Get(const std::string& path) {
    auto data = test::ReadFile(path);
    return data ? *data : "<" + data.error().message() + ">";
  }

  // Relative path -> content of every entry under `dir` ("" for folders,
  // whose paths end in '/'), dot files included.
  using Listing = std::map<std::string, std::string>;
  Listing Tree(const std::string& dir) {
    Listing out;
    namespace fs = std::filesystem;
    if (!fs::exists(test::FsPath(dir))) return out;
    for (const auto& e : fs::recursive_directory_iterator(test::FsPath(dir))) {
      std::string rel = test::ToolPath(fs::relative(e.path(), test::FsPath(dir)));
      out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : Get(test::ToolPath(e.path()));
    }
    return out;
  }

  std::string root_, src_, dst_;
};

}  // namespace norvane::copy
