// Handlers run in-process: each gets a context built here, with a temporary
// working folder and home, its own environment and streams read back as text.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/cmd.h"
#include "cmd/context.h"
#include "cmd/handlers.h"
#include "net/http_server.h"
#include "settings/settings.h"
#include "sys/desktop.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "test_files.h"
#include "test_platform.h"

namespace norvane::cmd {
namespace {

namespace fs = std::filesystem;

// Passes the manifest rules but names a page whose file the tests do not create, so validate
// accepts it with warnings.
constexpr const char* kManifest = R"({
  "id": "demo", "name": "Demo", "version": "0.2.0", "description": "A demo", "author": {"name": "Me"},
  "icon": "i-lucide-box", "scope": "project", "navigation": {"label": "Demo", "order": 100},
  "pages": [{"path": "", "label": "Home"}]
})";

// kManifest with a bad id and a bad version.
constexpr const char* kBrokenManifest = R"({
  "id": "Bad Id", "name": "Demo", "version": "1", "description": "A demo", "author": {"name": "Me"},
  "icon": "i-lucide-box", "scope": "project", "navigation": {"label": "Demo", "order": 100},
  "pages": [{"path": "", "label": "Home"}]
})";

// A context over a fresh working folder and an empty home folder, with no
// terminal anywhere and an empty environment.
class HandlerTest : public ::testing::Test {
 protected:
  // work and home lie side by side under one new folder, so a walk up from work passes through
  // base_ and does not enter home.
  void SetUp() override {
    const std::string dir = test::MakeTempDir("norvane-handler");
    ASSERT_FALSE(dir.empty());
    base_ = test::FsPath(dir);
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "home");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Every context made in a test writes to the same fixture streams, so output piles up across
  // runs. Loops over cases call out_.str("") first, or a case would also see the text of the one
  // before.
  Context MakeContext() {
    return Context{.cwd = test::ToolPath(base_ / "work"),
                   .env = {},
                   .home = test::ToolPath(base_ / "home"),
                   .in = {.stream = in_},
                   .out = {.stream = out_},
                   .err = {.stream = err_},
                   .flags = {}};
  }

  // An ofstream does not create folders, so the parents are made first. Binary mode keeps the line
  // ends as given on Windows too.
  void Write(const std::string& rel, const std::string& text) {
    fs::path path = base_ / "work" / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  bool Exists(const std::string& rel) const { return fs::exists(base_ / "work" / rel); }

  // Execute(ctx, words), with the process's own standard output captured:
  // the exit code and what reached it.
  std::pair<int, std::string> ExecuteCapturingStdout(Context& ctx, const std::vector<std::string>& words) {
    testing::internal::CaptureStdout();
    const int code = Execute(ctx, words);
    return {code, testing::internal::GetCapturedStdout()};
  }

  // Runs `command` (its record from the tree) in `ctx`.
  Outcome Run(const Context& ctx, const std::string& command, const Args& args = {}) {
    // The handler is called directly, without the argument parsing that Execute does, so tests set
    // ctx.flags themselves. The command must exist in the tree, because the result of Find is
    // dereferenced at once.
    const Command& cmd = *RootCommand().Find(command);
    return cmd.handler(ctx, cmd, args);
  }

  fs::path base_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// A refusal that the handler has already printed is a value, Exit::kReported, and not an error in
// the Outcome. That is why even the failing cases must first pass ASSERT_TRUE(outcome).
TEST_F(HandlerTest, ValidateReportsOnTheContextsOutput) {
  struct Case {
    std::string name;
    const char* manifest;  // nullptr: no manifest file
    Exit exit;
    std::string out;
  } cases[] = {
      {"no manifest", nullptr, Exit::kReported,
       "✗ No space.manifest.json found in current directory\n"
       "  Run it in a space project, or name one with --path DIR.\n"},
      {"broken rules", kBrokenManifest, Exit::kReported,
       "✗ Manifest validation failed:\n"
       "  - id: must be lowercase alphanumeric with hyphens, starting with a letter\n"
       "  - version: must be a valid semver (e.g. 1.0.0)\n"},
      {"valid", kManifest, Exit::kOk,
       "✓ Valid! Space \"demo\" v0.2.0\n"
       "⚠ package.json not found\n"
       "⚠ manifest page \"/\" maps to \"pages/index.vue\" but file not found\n"},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so the manifest of the case before is removed first. Removing a
    // file that is not there is no error, which covers the first case.
    fs::remove(base_ / "work" / "space.manifest.json");
    if (c.manifest != nullptr) Write("space.manifest.json", c.manifest);
    out_.str("");
    Context ctx = MakeContext();
    Outcome outcome = Run(ctx, "validate");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(*outcome, c.exit) << c.name;
    EXPECT_EQ(out_.str(), c.out) << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
  }
}

// Four items are made, three folders and a lock file. The dry run must name them in this order,
// count 4, and leave all of them in place.
TEST_F(HandlerTest, CleanDryRunListsAndKeepsEverything) {
  for (const char* dir : {"dist", ".vite", "node_modules"}) fs::create_directories(base_ / "work" / dir);
  Write("yarn.lock", "");
  Context ctx = MakeContext();
  ctx.flags.clean_all = true;
  ctx.flags.clean_dry_run = true;
  Outcome outcome = Run(ctx, "clean");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Exit::kOk);
  EXPECT_EQ(out_.str(),
            "● Would remove dist/\n● Would remove .vite/\n● Would remove node_modules/\n"
            "● Would remove yarn.lock\n● Would clean 4 item(s); nothing was removed (--dry-run).\n");
  for (const char* name : {"dist", ".vite", "node_modules", "yarn.lock"}) EXPECT_TRUE(Exists(name)) << name;
}

TEST_F(HandlerTest, WhoamiWithoutALoginLooksOnlyAtTheContext) {
  // The context's home holds no login and its environment no token, whatever
  // the process's own HOME and NORVANE_TOKEN say.
  struct Case {
    std::string name;
    bool home;
    std::string out;
  } cases[] = {
      {"empty home", true, "✗ not logged in — run 'norvane login' first\n"},
      {"unknown home", false, "✗ " + sys::NoHomeError().message() + "\n"},
  };
  for (const Case& c : cases) {
    out_.str("");
    Context ctx = MakeContext();
    // An empty home string means that the home folder is unknown, which must give a different
    // message from a known home without a login.
    if (!c.home) ctx.home.clear();
    Outcome outcome = Run(ctx, "whoami");
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, Exit::kReported) << c.name;
    EXPECT_EQ(out_.str(), c.out) << c.name;
  }
}

// Two kinds of refusal are told apart by Case::error. When it is empty, the handler printed the
// line in out and returned kReported. Otherwise the Outcome itself carries the error and nothing
// may be printed, so out is empty in that row.
TEST_F(HandlerTest, ScaffoldRefusesWithoutWritingAnything) {
  fs::create_directories(base_ / "work" / "taken");
  struct Case {
    Args args;
    std::string out;    // the error line, for a reported refusal
    std::string error;  // the error value, for one reported with usage
  } cases[] = {
      {{"taken"}, "✗ Directory 'taken' already exists\n", ""},
      {{"Bad_Name"}, "✗ Invalid name: must be lowercase alphanumeric with hyphens, starting with a letter\n", ""},
      {{}, "", "no space name given and standard input is not a terminal — run 'norvane scaffold <name>'"},
  };
  for (const Case& c : cases) {
    out_.str("");
    Context ctx = MakeContext();
    Outcome outcome = Run(ctx, "scaffold", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.out;
      EXPECT_EQ(*outcome, Exit::kReported);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
    }
    EXPECT_EQ(out_.str(), c.out);
    // The full listing of the working folder must still be just "taken", which was made before the
    // loop. A half-made project of any name would add an entry and fail here.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(base_ / "work"), {}),
              std::vector<fs::path>{base_ / "work" / "taken"});
  }
}

// The working folder has no manifest, so a bump that passes is recognised by the next failure, the
// missing manifest. A bad one such as "1.2", with two numbers where three are wanted, must fail
// before that and print nothing.
TEST_F(HandlerTest, PublishChecksBumpBeforeAnythingElse) {
  struct Case {
    std::string bump;
    std::string error;  // "" when the value passes and the project is opened
  } cases[] = {
      {"1.2", "invalid --bump \"1.2\": want patch, minor, major or x.y.z"},
      {"next", "invalid --bump \"next\": want patch, minor, major or x.y.z"},
      {"patch", ""},
      {"2.0.0", ""},
  };
  for (const Case& c : cases) {
    out_.str("");
    Context ctx = MakeContext();
    ctx.flags.publish_bump = c.bump;
    Outcome outcome = Run(ctx, "publish");
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome) << c.bump;
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_EQ(out_.str(), "") << c.bump;
    } else {
      ASSERT_TRUE(outcome) << c.bump << ": " << outcome.error().message();
      EXPECT_EQ(*outcome, Exit::kReported) << c.bump;
      EXPECT_EQ(out_.str(),
                "✗ No space.manifest.json found in current directory\n"
                "  Run it in a space project, or name one with --path DIR.\n")
          << c.bump;
    }
  }
}

// A start folder that is home itself may be the project, but a walk from below stops before it
// looks in home. So up/home/w with home up/home finds nothing, although up has a manifest. With no
// home, or with one that is not on the way, the same start reaches up.
TEST_F(HandlerTest, FindProjectRootWalksUpToTheRootButNeverReachesHome) {
  for (const char* dir : {"proj/src/pages", "home/w/x", "up/home/w", "none/a/b"}) {
    fs::create_directories(base_ / dir);
  }
  for (const char* dir : {"proj", "home", "up"}) std::ofstream(base_ / dir / "space.manifest.json") << kManifest;
  // An empty string has to stay empty, because joined to base_ it would name the test's folder and
  // no longer mean "no home" or "not found". The "none" in the table is a real folder without a
  // manifest.
  auto at = [&](const std::string& rel) { return rel.empty() ? std::string() : test::ToolPath(base_ / rel); };
  struct Case {
    std::string start, home, want;  // relative to the test's folder; "" home: none, "" want: not found
  } cases[] = {
      {"proj", "home", "proj"},
      {"proj/src/pages", "home", "proj"},
      {"home/w/x", "home", ""},
      {"home", "home", "home"},
      {"up/home/w", "up/home", ""},
      {"up/home/w", "", "up"},
      {"up/home/w", "none", "up"},
      {"none/a/b", "", ""},
  };
  for (const Case& c : cases) {
    // From none/a/b with no home the walk goes on to the root of the file system, so that case
    // relies on there being no manifest in a folder above the temporary one.
    std::optional<std::string> found = FindProjectRoot(at(c.start), at(c.home));
    EXPECT_EQ(found.value_or(""), at(c.want)) << c.start << " with home " << c.home;
  }
}

// Both runs use the same context and the same process. If --dry-run stayed set in either, the
// second clean would list dist and keep it.
TEST_F(HandlerTest, FlagsOfOneRunDoNotCarryIntoTheNext) {
  fs::create_directories(base_ / "work" / "dist");
  Context ctx = MakeContext();
  EXPECT_EQ(Execute(ctx, {"clean", "--dry-run"}), 0);
  EXPECT_TRUE(Exists("dist"));
  out_.str("");
  EXPECT_EQ(Execute(ctx, {"clean"}), 0);
  EXPECT_EQ(out_.str(), "● Removing dist/\n✓ Cleaned 1 item(s).\n");
  EXPECT_FALSE(Exists("dist"));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HandlerTest, PublishDryRunPrintsOnTheContextsOutputOnly) {
  // The capture swaps descriptor 1 under the C runtime's stdout, whose writes
  // then fail under Wine.
  if (test::UnderWine()) GTEST_SKIP() << "standard output cannot be captured under Wine";
  const std::string page = "<template><p>hi</p></template>\n";
  Write("space.manifest.json", kManifest);
  Write("src/pages/index.vue", page);
  Context ctx = MakeContext();
  auto [code, stdout_text] = ExecuteCapturingStdout(ctx, {"publish", "--dry-run"});
  EXPECT_EQ(code, 0) << out_.str();
  EXPECT_EQ(stdout_text, "");
  EXPECT_EQ(err_.str(), "");

  const std::string out = out_.str();
  const std::string head = fmt::format(
      "Files to upload (2):\n"
      "  {:>10}  space.manifest.json\n"
      "  {:>10}  src/pages/index.vue\n"
      "\n"
      "  Total:   {} B of 50.0 MB allowed\n"
      "  Archive: ",
      fmt::format("{} B", std::strlen(kManifest)), fmt::format("{} B", page.size()),
      std::strlen(kManifest) + page.size());
  const std::string tail =
      " B\n"
      "\n"
      "  Space:   Demo\n"
      "  Version: v0.2.0\n"
      "\n"
      "● Dry run: nothing was uploaded.\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  ASSERT_TRUE(out.ends_with(tail)) << out;
  // The archive's size, whatever the compression made of it, is a number.
  const std::string size = out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_FALSE(size.empty()) << out;
  EXPECT_EQ(size.find_first_not_of("0123456789"), std::string::npos) << out;
}

// A loopback stand-in for the npm registry that answers every request with
// `answer` and notes the paths asked for.
class FakeRegistry {
 public:
  explicit FakeRegistry(std::function<net::HttpResponse()> answer) {
    auto started = net::HttpServer::Start({}, [this, answer](const net::HttpRequest& r) {
      paths_->push_back(r.path);
      return answer();
    });
    if (started) server_ = std::move(*started);
  }
  bool ok() const { return server_ != nullptr; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }
  const std::vector<std::string>& paths() const { return *paths_; }

 private:
  std::shared_ptr<std::vector<std::string>> paths_ = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<net::HttpServer> server_;
};

net::HttpResponse Answer(int status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

TEST_F(HandlerTest, UpdatePrintsOnTheContextsOutputOnly) {
  if (test::UnderWine()) GTEST_SKIP() << "standard output cannot be captured under Wine";
  const std::string head = fmt::format("● Current version: {}\n● Checking for updates...\n", kVersion);
  struct Case {
    std::string name;
    int status;
    std::string body;
    int code;
    std::string last;  // the line after the two opening ones
  } cases[] = {
      {"up to date", 200, fmt::format(R"({{"name": "@norvane-space/cli", "version": "{}"}})", kVersion), 0,
       "✓ Already up to date!\n"},
      {"server error", 500, R"({"version": "9.9.9"})", 1,
       "✗ Failed to check for updates: the registry answered 500 for <registry>/@norvane-space/cli/latest\n"},
      {"no version document", 200, "[1, 2]", 1, "✗ Failed to parse version info: json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    FakeRegistry registry([&c] { return Answer(c.status, c.body); });
    ASSERT_TRUE(registry.ok()) << c.name;
    out_.str("");
    Context ctx = MakeContext();
    // The context's own environment names the scope's registry, which wins
    // over any other setting: neither npm nor the process's environment is
    // asked.
    ctx.env["npm_config_@norvane-space:registry"] = registry.Url();
    auto [code, stdout_text] = ExecuteCapturingStdout(ctx, {"update"});
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(stdout_text, "") << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
    std::string last = c.last;
    if (size_t at = last.find("<registry>"); at != std::string::npos) last.replace(at, 10, registry.Url());
    EXPECT_TRUE(out_.str().starts_with(head + last)) << c.name << ": " << out_.str();
    EXPECT_EQ(registry.paths(), std::vector<std::string>{"/@norvane-space/cli/latest"}) << c.name;
  }
}

TEST_F(HandlerTest, ExecuteReportsParseErrorsOnTheContextsErrorStream) {
  Context ctx = MakeContext();
  EXPECT_EQ(Execute(ctx, {"clean", "--bogus"}), 1);
  EXPECT_EQ(out_.str(), "");
  // Only the start of the text is compared, so the list of flags after the usage line can change
  // without breaking this test.
  EXPECT_TRUE(err_.str().starts_with("Error: unknown flag: --bogus\nUsage:\n  norvane clean [flags]\n")) << err_.str();
}

// Sets PATH to a copy of `value`: putenv would keep a pointer into a string
// that dies before the environment does, and every later child start in this
// process would read freed memory as its PATH.
void SetPath(const std::string& value) {
#ifdef _WIN32
  ::_putenv_s("PATH", value.c_str());
#else
  ::setenv("PATH", value.c_str(), 1);
#endif
}

// PATH holding only `dir` while it lives.
class PathOnly {
 public:
  explicit PathOnly(const std::string& dir) {
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    SetPath(dir);
  }
  ~PathOnly() { SetPath(old_); }
  PathOnly(const PathOnly&) = delete;
  PathOnly& operator=(const PathOnly&) = delete;

 private:
  std::string old_;
};

TEST_F(HandlerTest, DevPrintsOnTheContextsOutputAndShutsDownWhenViteEnds) {
  // Stand-ins for node and npx: Vite's watch build writes the bundle once,
  // waits until dev mode has installed it and then ends by itself, which
  // ends dev mode without a dashboard.
  const fs::path bin = base_ / "bin";
  fs::create_directories(bin);
  const std::string installed = test::ToolPath(base_ / "home" / ".norvane" / "spaces" / "demo" / "manifest.json");
  ASSERT_TRUE(test::WriteFile(test::ToolPath(bin / "node"), "#!/bin/sh\necho v20.0.0\n", 0755));
  ASSERT_TRUE(test::WriteFile(test::ToolPath(bin / "npx"),
                              "#!/bin/sh\n"
                              "echo 'vite v6.0.0 building for production...'\n"
                              "/bin/mkdir -p dist && echo '/* build 1 */' > dist/space-demo.iife.js\n"
                              "echo 'built in 5ms.'\n"
                              "i=0\n"
                              "while [ ! -f '" + installed + "' ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                              "echo 'Error: the watcher crashed' >&2\n"
                              "exit 3\n",
                              0755));
  PathOnly path(test::ToolPath(bin));
  // The stand-ins are shell scripts: a system that cannot start them has no case here.
  if (!sys::Process("node").Arg("--version").Stdout(sys::Stream::kCapture).Run().status) {
    GTEST_SKIP() << "cannot run the stand-in scripts";
  }
  Write("space.manifest.json", kManifest);
  fs::create_directories(base_ / "work" / "node_modules");
  Context ctx = MakeContext();
  ctx.env["NORVANE_PREVIEW_PORT"] = "off";

  Outcome outcome = Run(ctx, "dev");

  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, Exit::kReported);
  // Each install's line comes once its copy is done, timed from Vite's line
  // when the install followed it (the stand-in starts no build with "build
  // started", so no save is known); the install of the dist/ that appeared
  // may come first, untimed. Where they fall among the stand-in's last
  // lines is a race.
  std::string out = out_.str();
  // (The install of a dist/ that Vite had not yet written its bundle into
  // names none.)
  const std::regex installed_line(
      "● Installed: (space-demo\\.iife\\.js \\d+ B at )?\\d\\d:\\d\\d:\\d\\d( · \\d+ ms after build)?\n");
  EXPECT_TRUE(std::regex_search(out, installed_line)) << out;
  out = std::regex_replace(out, installed_line, "");
  EXPECT_EQ(out,
            "● Dev mode — demo (node v20.0.0)\n"
            "vite v6.0.0 building for production...\n"
            "built in 5ms.\n"
            "Error: the watcher crashed\n"
            "✗ Vite exited: exit status 3\n");
  EXPECT_EQ(err_.str(), "");
  // The session had installed the bundle with its fingerprint before it ended.
  auto bundle = test::ReadFile(test::ToolPath(base_ / "home" / ".norvane" / "spaces" / "demo" / "space-demo.iife.js"));
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(*bundle, "/* build 1 */\n");
  auto manifest = test::ReadFile(installed);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_NE(manifest->find("\"checksum\""), std::string::npos) << *manifest;
}

// `go env GOBIN GOPATH` prints GOBIN, then GOPATH as the platform writes a
// list: a drive letter's colon is no separator on Windows.
TEST(GoBinFromEnv, TakesGobinElseTheFirstGopathEntry) {
  using sys::DesktopRules;
  EXPECT_EQ(GoBinFromEnv("/opt/gobin\n/home/u/go\n", DesktopRules::kPosix), "/opt/gobin");
  EXPECT_EQ(GoBinFromEnv("\n/home/u/go:/srv/go\n", DesktopRules::kPosix), "/home/u/go/bin");
  EXPECT_EQ(GoBinFromEnv("\r\nC:\\Users\\u\\go;D:\\go\r\n", DesktopRules::kWindows), "C:\\Users\\u\\go/bin");
  EXPECT_EQ(GoBinFromEnv("\nC:\\Users\\u\\go\n", DesktopRules::kWindows), "C:\\Users\\u\\go/bin");
  EXPECT_EQ(GoBinFromEnv("\n\n", DesktopRules::kPosix), "");
  EXPECT_EQ(GoBinFromEnv("", DesktopRules::kPosix), "");
  // The default is the running platform's separator.
  const std::string first = sys::ListSeparator() == ';' ? "C:\\Users\\u\\go" : "/home/u/go";
  EXPECT_EQ(GoBinFromEnv(fmt::format("\n{}{}/other\n", first, sys::ListSeparator())), first + "/bin");
}

}  // namespace
}  // namespace norvane::cmd
