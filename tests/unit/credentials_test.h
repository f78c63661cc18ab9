// The fixture of the login file tests: a home folder of its own for each test.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::auth {

// Each test gets a home folder of its own.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = test::MakeTempDir("credentials_test");
    ASSERT_FALSE(home_.empty());
    path_ = home_ + "/.norvane/credentials.json";
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(home_)); }

  void WriteRaw(const std::string& text) {
    ASSERT_TRUE(sys::MkdirAll(home_ + "/.norvane"));
    ASSERT_TRUE(test::WriteFile(path_, text));
  }
  std::string Stored() {
    auto data = test::ReadFile(path_);
    return data ? *data : "<" + data.error().message() + ">";
  }
  // The permission bits of `path`.
  unsigned Mode(const std::string& path) {
    std::error_code ec;
    const std::filesystem::perms got = std::filesystem::status(test::FsPath(path), ec).permissions();
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    return static_cast<unsigned>(got & std::filesystem::perms::mask);
  }
  std::string LoadError() {
    auto creds = LoadCredentials(home_);
    return creds ? "<loaded>" : creds.error().message();
  }

  std::string home_, path_;
};

}  // namespace norvane::auth
