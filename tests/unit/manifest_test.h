// The fixture of the manifest tests: a temporary project folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::manifest {

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("manifest_test");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works with an empty
    // path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(dir_)); }

  // The assertion returns from this helper only; a test that calls it carries on.
  void Write(std::string_view text) { ASSERT_TRUE(test::WriteFile(sys::JoinPath(dir_, kFileName), text)); }

  std::string dir_;
};

}  // namespace norvane::manifest
