// Finding the project's own Vite script without links: the layouts a Windows
// install leaves (node_modules/.bin/vite.cmd beside the package) hold here on
// every platform, so they run under Wine as well as natively.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_files.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

struct LayoutCase {
  const char* name;
  const char* launcher;      // the file in node_modules/.bin, "" for none
  const char* package_json;  // node_modules/vite/package.json, nullptr for none
  const char* script;        // the file made under node_modules/vite, "" for none
  const char* expected;      // the script found, relative to the project; "" for none
};

class LocalViteScriptTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    root_ = test::MakeTempDir("runtime_test");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(test::FsPath(root_)); }
  std::string root_;
};

TEST_P(LocalViteScriptTest, FindsTheScriptThePackageNames) {
  const LayoutCase& c = GetParam();
  const std::string modules = root_ + "/node_modules";
  fs::create_directories(test::FsPath(modules + "/.bin"));
  fs::create_directories(test::FsPath(modules + "/vite/bin"));
  if (*c.launcher != '\0') {
    ASSERT_TRUE(test::WriteFile(modules + "/.bin/" + c.launcher, "@echo off\r\n"));
  }
  if (c.package_json != nullptr) {
    ASSERT_TRUE(test::WriteFile(modules + "/vite/package.json", c.package_json));
  }
  if (*c.script != '\0') {
    ASSERT_TRUE(test::WriteFile(modules + "/vite/" + c.script, "// vite\n"));
  }

  std::optional<std::string> found = runtime::LocalViteScript(root_);
  if (*c.expected == '\0') {
    EXPECT_FALSE(found.has_value()) << *found;
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, root_ + "/" + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LocalViteScriptTest,
    ::testing::Values(
        LayoutCase{"WindowsShim", "vite.cmd", R"({"bin": {"vite": "bin/vite.js"}})", "bin/vite.js",
                   "node_modules/vite/bin/vite.js"},
        LayoutCase{"UnixLauncher", "vite", R"({"bin": {"vite": "./bin/vite.js"}})", "bin/vite.js",
                   "node_modules/vite/bin/vite.js"},
        // A package with one command names its script alone.
        LayoutCase{"BinAsText", "vite", R"({"name": "vite", "bin": "cli.mjs"})", "cli.mjs",
                   "node_modules/vite/cli.mjs"},
        LayoutCase{"NoLauncher", "", R"({"bin": {"vite": "bin/vite.js"}})", "bin/vite.js", ""},
        LayoutCase{"NoPackageJson", "vite.cmd", nullptr, "bin/vite.js", ""},
        LayoutCase{"BrokenPackageJson", "vite.cmd", R"({"bin": )", "bin/vite.js", ""},
        LayoutCase{"NoViteCommand", "vite.cmd", R"({"bin": {"vitest": "bin/vite.js"}})", "bin/vite.js", ""},
        LayoutCase{"BinNotText", "vite.cmd", R"({"bin": {"vite": 3}})", "bin/vite.js", ""},
        LayoutCase{"ScriptMissing", "vite.cmd", R"({"bin": {"vite": "bin/vite.js"}})", "", ""},
        // A script outside the project is never started.
        LayoutCase{"ScriptEscapes", "vite.cmd", R"({"bin": {"vite": "../../../outside.js"}})", "", ""}),
    [](const ::testing::TestParamInfo<LayoutCase>& layout) { return std::string(layout.param.name); });

}  // namespace
}  // namespace norvane
