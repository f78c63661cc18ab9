// Runtime cases that only a POSIX system can hold: the runners and tools
// are shell scripts made executable in a folder that replaces PATH.
#include "runtime/runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::runtime {
namespace {

namespace fs = std::filesystem;

// A temp folder with a bin/ of scripts that replaces PATH while it lives.
class RuntimeTest : public ::testing::Test {
 protected:
  // Each test starts with a PATH that holds nothing but bin_, so a runner or tool installed on the
  // machine cannot be found; only sh and what the test itself writes with Script can.
  void SetUp() override {
    root_ = test::MakeTempDir("runtime_test");
    ASSERT_FALSE(root_.empty());
    bin_ = root_ + "/bin";
    ASSERT_TRUE(sys::MkdirAll(bin_));
    // RunHook finds sh by name on PATH, so it needs this link. The scripts do not, as their first
    // line names /bin/sh in full.
    fs::create_symlink("/bin/sh", bin_ + "/sh");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  // Bodies must keep to shell builtins such as echo, printf and pwd, since PATH has no other
  // folder while they run. The 0755 mode is what lets a script be found and started.
  void Script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(test::WriteFile(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  std::string root_, bin_, old_path_;
};

// The three steps share one bin_ that fills up: empty, then node, then node and bun.
TEST_F(RuntimeTest, DetectPrefersBunAndTrimsTheVersion) {
  auto none = Detect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "neither bun nor node found in PATH — install one to continue");

  // Standard output is "  v20.0.0" and an empty line: blanks and line ends are trimmed at both
  // sides, and the standard error text must stay out of the version.
  Script("node", "echo '  v20.0.0'; echo; echo noise >&2");
  auto node = Detect();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name, "node");
  EXPECT_EQ(node->Path, bin_ + "/node");
  EXPECT_EQ(node->Version, "v20.0.0");

  // node still works here, yet bun wins: a failed version query costs bun only its version, not
  // its precedence.
  Script("bun", "exit 1");
  auto bun = Detect();
  ASSERT_TRUE(bun);
  EXPECT_EQ(bun->Name, "bun");
  EXPECT_EQ(bun->Version, "unknown");
}

TEST_F(RuntimeTest, GetVersion) {
  // Without --version as first argument the test fails, nothing is printed and the result would be
  // "unknown".
  Script("printer", "[ \"$1\" = --version ] && printf '1.2.3\\r\\n'");
  // A version printed before a non-zero exit is not used.
  Script("failer", "echo 9.9.9; exit 2");
  EXPECT_EQ(GetVersion(bin_ + "/printer"), "1.2.3");
  EXPECT_EQ(GetVersion(bin_ + "/failer"), "unknown");
  EXPECT_EQ(GetVersion(bin_ + "/missing"), "unknown");
}

// Nothing is started, only the built Process is inspected, so "/x" and "/proj" need not exist. The
// program is a bare name rather than the runtime's Path, and "deno" shows that a name other than
// bun gets npx.
TEST_F(RuntimeTest, ViteCommandLinesFollowTheRunner) {
  struct Case {
    std::string runtime;
    bool watch;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"bun", false, "bun", {"run", "vite", "build"}},
      {"node", false, "npx", {"vite", "build"}},
      {"bun", true, "bun", {"run", "vite", "build", "--watch"}},
      {"node", true, "npx", {"vite", "build", "--watch"}},
      {"deno", false, "npx", {"vite", "build"}},
  };
  for (const Case& c : cases) {
    Runtime rt{c.runtime, "/x", "v1"};
    // The caller of BuildCmd passes "build" itself, while WatchCmd supplies both "build" and
    // "--watch".
    sys::Process p = c.watch ? rt.WatchCmd("/proj") : rt.BuildCmd("/proj", {"build"});
    EXPECT_EQ(p.program(), c.program);
    EXPECT_EQ(p.args(), c.args);
    EXPECT_EQ(p.dir(), "/proj");
    EXPECT_TRUE(p.own_group());  // interrupts must reach Vite behind the launcher
  }
}

// Forbidding a fetch adds --no-install, and for bun also changes the subcommand from "run" to "x".
TEST_F(RuntimeTest, ProjectToolsRunThroughTheSameLauncher) {
  using Fetch = Runtime::Fetch;
  struct Case {
    std::string runtime;
    Fetch fetch;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"bun", Fetch::kAllowed, "bun", {"run", "eslint", "."}},
      {"node", Fetch::kAllowed, "npx", {"eslint", "."}},
      {"bun", Fetch::kNever, "bun", {"x", "--no-install", "eslint", "."}},
      {"node", Fetch::kNever, "npx", {"--no-install", "eslint", "."}},
      {"deno", Fetch::kNever, "npx", {"--no-install", "eslint", "."}},
  };
  for (const Case& c : cases) {
    Runtime rt{c.runtime, "/x", "v1"};
    sys::Process p = rt.ToolCmd("/proj", "eslint", {"."}, c.fetch);
    EXPECT_EQ(p.program(), c.program) << c.runtime;
    EXPECT_EQ(p.args(), c.args) << c.runtime;
    EXPECT_EQ(p.dir(), "/proj");
    EXPECT_TRUE(p.own_group());
  }
}

TEST_F(RuntimeTest, EnsureDepsInstallsOnlyWithoutNodeModules) {
  Script("npm", "echo \"npm $*\" > \"$(pwd)/ran\"");
  Script("bun", "echo \"bun $*\" > \"$(pwd)/ran\"; exit 4");
  std::string proj = root_ + "/proj";
  ASSERT_TRUE(sys::MkdirAll(proj));

  // The progress line goes to the stream given, none of it to standard output.
  std::ostringstream progress;
  testing::internal::CaptureStdout();
  auto installed = Runtime{"node", "", ""}.EnsureDeps(proj, progress);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(progress.str(), "  Installing dependencies (npm install)...\n");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*test::ReadFile(proj + "/ran"), "npm install\n");

  progress.str("");
  auto failed = Runtime{"bun", "", ""}.EnsureDeps(proj, progress);
  EXPECT_EQ(progress.str(), "  Installing dependencies (bun install)...\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");

  // Present in any form, empty folder or file: nothing printed, nothing run.
  for (bool as_file : {false, true}) {
    fs::remove(proj + "/ran");
    fs::remove_all(proj + "/node_modules");
    ASSERT_TRUE(as_file ? test::WriteFile(proj + "/node_modules", "") : sys::MkdirAll(proj + "/node_modules"));
    progress.str("");
    EXPECT_TRUE((Runtime{"node", "", ""}.EnsureDeps(proj, progress)));
    EXPECT_EQ(progress.str(), "");
    EXPECT_FALSE(sys::Exists(proj + "/ran"));
  }

  fs::remove_all(proj + "/node_modules");
  fs::remove(bin_ + "/npm");
  auto missing = Runtime{"node", "", ""}.EnsureDeps(proj, progress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"npm\": executable file not found in $PATH");
}

TEST_F(RuntimeTest, RunHook) {
  std::string proj = root_ + "/proj";
  ASSERT_TRUE(sys::MkdirAll(proj));
  manifest::Hooks hooks{.PreBuild = " echo pre > where; pwd >> where ",
                        .PostBuild = "exit 3",
                        .PreDev = " \t\n ",
                        .PostDev = ""};
  struct Case {
    std::optional<manifest::Hooks> hooks;
    HookPhase phase;
    std::string printed;
    std::string error;  // "" = success
  } cases[] = {
      {std::nullopt, HookPhase::kPreBuild, "", ""},
      {hooks, HookPhase::kPreDev, "", ""},
      {hooks, HookPhase::kPostDev, "", ""},
      {hooks, HookPhase::kPostBuild, "  Running postBuild hook: exit 3\n", "exit status 3"},
      {hooks, HookPhase::kPreBuild, "  Running preBuild hook:  echo pre > where; pwd >> where \n", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream progress;
    testing::internal::CaptureStdout();
    base::Status st = RunHook(c.hooks, c.phase, proj, progress);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << HookPhaseName(c.phase);
    EXPECT_EQ(progress.str(), c.printed) << HookPhaseName(c.phase);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << HookPhaseName(c.phase);
  }
  EXPECT_EQ(*test::ReadFile(proj + "/where"), "pre\n" + proj + "\n");

  fs::remove(bin_ + "/sh");
  std::ostringstream progress;
  auto no_shell = RunHook(hooks, HookPhase::kPreBuild, proj, progress);
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error().message(), "exec: \"sh\": executable file not found in $PATH");
}

}  // namespace
}  // namespace norvane::runtime
