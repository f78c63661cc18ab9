#include "entry/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/fs.h"

namespace norvane::entry {
namespace {

namespace fs = std::filesystem;
using manifest::Page;
using manifest::SpaceManifest;

SpaceManifest WithPages(std::vector<Page> pages) {
  SpaceManifest m;
  m.ID = "demo";
  m.Pages = std::move(pages);
  return m;
}

Page P(std::string path, std::string component = "") {
  Page p;
  p.Path = std::move(path);
  p.Component = std::move(component);
  return p;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "entry_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

const SpaceManifest kWorkedExample =
    WithPages({P(""), P("settings"), P("task-list"), P("items/:id", "pages/items/[id].vue")});

constexpr const char* kWorkedExampleText =
    "// Auto-generated entry — do not edit manually\n"
    "// Generated from space.manifest.json\n"
    "import IndexPage from '../pages/index.vue'\n"
    "import SettingsPage from '../pages/settings.vue'\n"
    "import TaskListPage from '../pages/task-list.vue'\n"
    "import IdPage from '../pages/items/[id].vue'\n"
    "\n"
    "const spaceExport = {\n"
    "  pages: {\n"
    "    '': IndexPage,\n"
    "    'settings': SettingsPage,\n"
    "    'task-list': TaskListPage,\n"
    "    'items/:id': IdPage,\n"
    "  },\n"
    "}\n"
    "\n"
    "export default spaceExport\n";

TEST_F(EntryTest, WritesTheWorkedExampleByteForByte) {
  ASSERT_TRUE(WriteEntry(root_, kWorkedExample));
  auto text = sys::ReadFile(root_ + "/src/entry.ts");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kWorkedExampleText);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/src/entry.ts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A second run with the same manifest leaves identical bytes.
  ASSERT_TRUE(WriteEntry(root_, kWorkedExample));
  EXPECT_EQ(*sys::ReadFile(root_ + "/src/entry.ts"), kWorkedExampleText);
}

TEST_F(EntryTest, PrefixFollowsTheSrcPagesFolder) {
  SpaceManifest m = WithPages({P("")});
  EXPECT_NE(Generate(root_, m).find("import IndexPage from '../pages/index.vue'\n"), std::string::npos);
  ASSERT_TRUE(sys::MkdirAll(root_ + "/src"));
  ASSERT_TRUE(sys::WriteFile(root_ + "/src/pages", "a file, not a folder"));
  EXPECT_NE(Generate(root_, m).find("'../pages/index.vue'"), std::string::npos);
  ASSERT_EQ(::unlink((root_ + "/src/pages").c_str()), 0);
  ASSERT_TRUE(sys::MkdirAll(root_ + "/src/pages"));
  EXPECT_NE(Generate(root_, m).find("import IndexPage from './pages/index.vue'\n"), std::string::npos);
}

TEST_F(EntryTest, EmptyPagesGiveAnEmptyBlock) {
  constexpr const char* kWant =
      "// Auto-generated entry — do not edit manually\n"
      "// Generated from space.manifest.json\n"
      "\n"
      "const spaceExport = {\n"
      "  pages: {\n"
      "  },\n"
      "}\n"
      "\n"
      "export default spaceExport\n";
  EXPECT_EQ(Generate(root_, WithPages({})), kWant);
  EXPECT_EQ(Generate(root_, SpaceManifest{}), kWant);  // no pages member at all
}

TEST_F(EntryTest, SrcThatCannotBeCreatedIsReported) {
  ASSERT_TRUE(sys::WriteFile(root_ + "/src", "file in the way"));
  auto written = WriteEntry(root_, kWorkedExample);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to create src directory: mkdir " + root_ + "/src: not a directory");
}

TEST(ResolvePages, DerivesComponentsAndNames) {
  struct Case {
    Page page;
    std::string component, var_name;
  } cases[] = {
      {P(""), "pages/index.vue", "IndexPage"},
      {P("", "pages/home.vue"), "pages/home.vue", "IndexPage"},
      {P(":id"), "pages/:id.vue", "IdPage"},
      {P("a/b"), "pages/a/b.vue", "A/bPage"},
      {P("task-list"), "pages/task-list.vue", "TaskListPage"},
      {P("items/:id", "pages/items/[id].vue"), "pages/items/[id].vue", "IdPage"},
      {P("x", "pages\\deep\\[[slug]].vue"), "pages\\deep\\[[slug]].vue", "SlugPage"},
      {P("x", "pages/my-widget.page.vue"), "pages/my-widget.page.vue", "MyWidget.pagePage"},
      {P("x", "pages/noext"), "pages/noext", "NoextPage"},
      {P("ñandu"), "pages/ñandu.vue", "ÑanduPage"},
  };
  for (const Case& c : cases) {
    auto pages = resolvePages(WithPages({c.page}), "./");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].Component, c.component) << c.page.Path;
    EXPECT_EQ(pages[0].Import, "./" + c.component) << c.page.Path;
    EXPECT_EQ(pages[0].Path, c.page.Path);
    EXPECT_EQ(pages[0].VarName, c.var_name) << c.page.Path;
  }
}

TEST(ResolvePages, DuplicatesAreKeptInOrder) {
  auto pages = resolvePages(WithPages({P("b"), P("a"), P("b")}), "../");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].VarName, "BPage");
  EXPECT_EQ(pages[1].VarName, "APage");
  EXPECT_EQ(pages[2].VarName, "BPage");
}

TEST(Capitalize, UpperCasesFirstAndAfterHyphens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"task-list", "TaskList"},
      {"my--page", "MyPage"},
      {"-x", "X"},
      {"settings", "Settings"},
      {"abc_def", "Abc_def"},
      {"ALL-caps", "ALLCaps"},
      {"trailing-", "Trailing"},
      {"ñandu", "Ñandu"},
      {"über-ärger", "ÜberÄrger"},
      {"éa-ωb", "ÉaΩb"},
      {"9lives-x", "9livesX"},
      {"straße", "Straße"},
      {"ß-x", "ßX"},  // no single-character upper case: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(capitalize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace norvane::entry
