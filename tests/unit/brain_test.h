// The fixture of the brain folder tests: a source folder and its copy in a
// temporary folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "brain/brain.h"
#include "build_settings.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::brain {

inline constexpr std::string_view kKey = NORVANE_BRAIN_KEY;

// Plain Base64, tested against its own oracle in base64_test.cc.
inline std::string RefBase64(std::string_view in) {
  std::string out(base::Base64Size(in.size()), '\0');
  base::Base64Into(in, out.data());
  return out;
}

// `s` XORed with the key, starting at key character `key_index`.
inline std::string Xor(std::string s, size_t key_index) {
  for (char& c : s) c = static_cast<char>(c ^ kKey[key_index++ % 28]);
  return s;
}

class CopyBrainDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempDir("brain_test");
    ASSERT_FALSE(root_.empty());
    src_ = root_ + "/brain";
    dst_ = root_ + "/dist/brain";
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(root_)); }
  void Put(const std::string& rel, std::string_view data) {
    std::string path = src_ + "/" + rel;
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path)));
    ASSERT_TRUE(test::WriteFile(path, data));
  }
  // Every regular file under dst_, relative path -> content.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    if (!fs::exists(test::FsPath(dst_))) return out;
    for (auto& e : fs::recursive_directory_iterator(test::FsPath(dst_))) {
      std::string rel = test::ToolPath(fs::relative(e.path(), test::FsPath(dst_)));
      out[rel] = e.is_directory() ? "<dir>" : *test::ReadFile(test::ToolPath(e.path()));
    }
    return out;
  }
  std::string root_, src_, dst_;
};

}  // namespace norvane::brain
