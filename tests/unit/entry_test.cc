#include "entry/entry.h"

#ifndef _WIN32
#include <sys/stat.h>  // umask
#endif

#include <filesystem>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "entry/js_source.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "test_files.h"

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
    root_ = test::MakeTempDir("entry_test");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(test::FsPath(root_)); }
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
  auto text = test::ReadFile(root_ + "/src/entry.ts");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kWorkedExampleText);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/src/entry.ts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
#endif

  // A second run with the same manifest leaves identical bytes.
  ASSERT_TRUE(WriteEntry(root_, kWorkedExample));
  EXPECT_EQ(*test::ReadFile(root_ + "/src/entry.ts"), kWorkedExampleText);
}

TEST_F(EntryTest, PrefixFollowsTheSrcPagesFolder) {
  SpaceManifest m = WithPages({P("")});
  EXPECT_NE(Generate(root_, m).find("import IndexPage from '../pages/index.vue'\n"), std::string::npos);
  ASSERT_TRUE(sys::MkdirAll(root_ + "/src"));
  ASSERT_TRUE(test::WriteFile(root_ + "/src/pages", "a file, not a folder"));
  EXPECT_NE(Generate(root_, m).find("'../pages/index.vue'"), std::string::npos);
  ASSERT_TRUE(fs::remove(test::FsPath(root_ + "/src/pages")));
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
  ASSERT_TRUE(test::WriteFile(root_ + "/src", "file in the way"));
  auto written = WriteEntry(root_, kWorkedExample);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to create src directory: mkdir " + root_ + "/src: not a directory");
}

// Routes and files of every usual kind: untouched by the quoting of
// literals and the repair of names, so the module is the same as ever.
TEST_F(EntryTest, OrdinaryManifestGivesTheSameTextAsEver) {
  ASSERT_TRUE(sys::MkdirAll(root_ + "/src/pages"));
  SpaceManifest m = WithPages({P(""), P("settings"), P("team/:member", "pages/team/[member].vue"),
                               P("reports/2025", "pages/reports/Year.vue"), P("ñandu-café"),
                               P("say \"hi\" @ 10%", "pages/Quote.vue"), P("dollar", "views/$dollar_sign.vue"),
                               P("ǅemal"), P("x·y")});
  EXPECT_EQ(Generate(root_, m),
            "// Auto-generated entry — do not edit manually\n"
            "// Generated from space.manifest.json\n"
            "import IndexPage from './pages/index.vue'\n"
            "import SettingsPage from './pages/settings.vue'\n"
            "import MemberPage from './pages/team/[member].vue'\n"
            "import YearPage from './pages/reports/Year.vue'\n"
            "import ÑanduCaféPage from './pages/ñandu-café.vue'\n"
            "import QuotePage from './pages/Quote.vue'\n"
            "import $dollar_signPage from './views/$dollar_sign.vue'\n"
            "import ǄemalPage from './pages/ǅemal.vue'\n"
            "import X·yPage from './pages/x·y.vue'\n"
            "\n"
            "const spaceExport = {\n"
            "  pages: {\n"
            "    '': IndexPage,\n"
            "    'settings': SettingsPage,\n"
            "    'team/:member': MemberPage,\n"
            "    'reports/2025': YearPage,\n"
            "    'ñandu-café': ÑanduCaféPage,\n"
            "    'say \"hi\" @ 10%': QuotePage,\n"
            "    'dollar': $dollar_signPage,\n"
            "    'ǅemal': ǄemalPage,\n"
            "    'x·y': X·yPage,\n"
            "  },\n"
            "}\n"
            "\n"
            "export default spaceExport\n");
}

TEST_F(EntryTest, ValuesCannotLeaveTheirStringLiterals) {
  SpaceManifest m = WithPages({P("home': IndexPage, injected: (globalThis.X = 1), 'x", "pages/home.vue"),
                               P("x", "pages/a'); globalThis.X = 1; import('b.vue"), P("back\\slash\nnew'line")});
  std::string text = Generate(root_, m);
  EXPECT_NE(text.find("import HomePage from '../pages/home.vue'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("import A____globalThis_X___1__import__bPage from '../pages/a\\'); globalThis.X = 1; import(\\'b.vue'\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("import Back_slash_new_linePage from '../pages/back\\\\slash\\nnew\\'line.vue'\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("    'home\\': IndexPage, injected: (globalThis.X = 1), \\'x': HomePage,\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("    'back\\\\slash\\nnew\\'line': Back_slash_new_linePage,\n"), std::string::npos) << text;
}

TEST(ResolvePages, DerivesComponentsAndNames) {
  struct Case {
    Page page;
    std::string component, var_name;
  } cases[] = {
      {P(""), "pages/index.vue", "IndexPage"},
      {P("", "pages/home.vue"), "pages/home.vue", "IndexPage"},
      {P(":id"), "pages/:id.vue", "IdPage"},
      {P("a/b"), "pages/a/b.vue", "A_bPage"},
      {P("2fa"), "pages/2fa.vue", "_2faPage"},
      {P("-x"), "pages/-x.vue", "XPage"},
      {P("x-"), "pages/x-.vue", "XPage"},
      {P("it's"), "pages/it's.vue", "It_sPage"},
      {P("a\\b c"), "pages/a\\b c.vue", "A_b_cPage"},
      {P("home': IndexPage, injected: (globalThis.X = 1), 'x", "pages/home.vue"), "pages/home.vue", "HomePage"},
      {P("x", "pages/9/[1st].vue"), "pages/9/[1st].vue", "_1stPage"},
      {P("x", "pages/a\\b'c.vue"), "pages/a\\b'c.vue", "B_cPage"},
      {P("😀"), "pages/😀.vue", "_Page"},
      {P("١٢"), "pages/١٢.vue", "_١٢Page"},
      {P("task-list"), "pages/task-list.vue", "TaskListPage"},
      {P("items/:id", "pages/items/[id].vue"), "pages/items/[id].vue", "IdPage"},
      {P("x", "pages\\deep\\[[slug]].vue"), "pages\\deep\\[[slug]].vue", "SlugPage"},
      {P("x", "pages/my-widget.page.vue"), "pages/my-widget.page.vue", "MyWidget_pagePage"},
      {P("x", "pages/noext"), "pages/noext", "NoextPage"},
      {P("ñandu"), "pages/ñandu.vue", "ÑanduPage"},
  };
  for (const Case& c : cases) {
    auto pages = ResolvePages(WithPages({c.page}), "./");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].Component, c.component) << c.page.Path;
    EXPECT_EQ(pages[0].Import, "./" + c.component) << c.page.Path;
    EXPECT_EQ(pages[0].Path, c.page.Path);
    EXPECT_EQ(pages[0].VarName, c.var_name) << c.page.Path;
  }
}

TEST(ResolvePages, RepeatedNamesGetTheFirstFreeSuffixInPageOrder) {
  struct Case {
    std::vector<Page> pages;
    std::vector<std::string> names;
  } cases[] = {
      {{P("b"), P("a"), P("b")}, {"BPage", "APage", "BPage2"}},
      {{P("-x"), P("x-")}, {"XPage", "XPage2"}},
      {{P("a"), P("A")}, {"APage", "APage2"}},
      {{P("x"), P("x"), P("x"), P("x")}, {"XPage", "XPage2", "XPage3", "XPage4"}},
      // A name made valid may meet a name that was valid as written, either way round.
      {{P("a/b"), P("a_b")}, {"A_bPage", "A_bPage2"}},
      {{P("a_b"), P("a/b"), P("a.b")}, {"A_bPage", "A_bPage2", "A_bPage3"}},
      // Same route, or same file under two routes: one binding each.
      {{P("x", "pages/[id].vue"), P("y", "pages/id.vue"), P("y")}, {"IdPage", "IdPage2", "YPage"}},
      {{P(""), P("", "pages/home.vue"), P("index")}, {"IndexPage", "IndexPage2", "IndexPage3"}},
  };
  for (const Case& c : cases) {
    auto pages = ResolvePages(WithPages(c.pages), "../");
    std::vector<std::string> names;
    for (const PageInfo& p : pages) names.push_back(p.VarName);
    EXPECT_EQ(names, c.names) << c.pages[0].Path;
  }
}

TEST(JsIdentifier, KeepsValidNamesAndRepairsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"TaskListPage", "TaskListPage"},
      {"$x_1", "$x_1"},
      {"ÑanduPage", "ÑanduPage"},
      {"ǅ", "ǅ"},                      // Lt
      {"ʰx", "ʰx"},                    // Lm
      {"ⅧPage", "ⅧPage"},            // Nl starts a name
      {"℘Page", "℘Page"},            // Other_ID_Start
      {"x·y", "x·y"},                  // Other_ID_Continue
      {"x・y", "x・y"},                // and since Unicode 15.1
      {"a\u200Cb\u200Dc", "a\u200Cb\u200Dc"},  // ZWNJ and ZWJ continue a name
      {"x\u0301", "x\u0301"},          // a combining mark continues a name
      {"x\u203Fy", "x\u203Fy"},        // connector punctuation
      {"A/bPage", "A_bPage"},
      {"2faPage", "_2faPage"},
      {"١٢Page", "_١٢Page"},           // Arabic-Indic digits
      {"\u0301x", "_\u0301x"},         // a mark may not begin a name
      {"\u200Dx", "_\u200Dx"},
      {"It'sPage", "It_sPage"},
      {"a b\tc\nd", "a_b_c_d"},
      {"😀Page", "_Page"},            // So
      {"x\u2E2Fy", "x_y"},             // Lm, but Pattern_Syntax
      {"x\u00ABy", "x_y"},             // Pattern_Syntax
      {"x\u202Ey", "x_y"},             // bidi override (Cf)
      {"x\xFFy", "x_y"},               // not UTF-8: one "_" per byte
      {"\xE2\x82", "__"},
      {"", "_"},
      {"class", "class_"},
      {"await", "await_"},
      {"eval", "eval_"},
      {"Class", "Class"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsIdentifier(c.in), c.want) << c.in;
}

// The engine's own tables as the reference, over every code point: each one
// taken for a name is one the engine takes there too, and the engine takes
// no other among those our tables know (its tables may be newer).
TEST(JsIdentifier, ClassesMatchTheJavaScriptEngine) {
  if (!sys::LookPath("node")) GTEST_SKIP() << "node is not installed";
  // One digit per code point: 1 may start a name, 2 may continue one,
  // 4 assigned in our tables. Surrogates get 0 and are skipped.
  std::string classes(0x110000, '0');
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    int bits = (IsIdentifierStart(c) ? 1 : 0) | (IsIdentifierPart(c) ? 2 : 0) |
               (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_CN ? 4 : 0);
    classes[c] = static_cast<char>('0' + bits);
  }
  const std::string dir = test::MakeTempDir("entry_classes");
  ASSERT_FALSE(dir.empty());
  const std::string tmpl = dir + "/classes";
  ASSERT_TRUE(test::WriteFile(tmpl, classes));
  constexpr const char* kScript = R"js(
    const classes = require('fs').readFileSync(process.argv[1], 'latin1')
    const start = /^[\p{ID_Start}$_]$/u, part = /^[\p{ID_Continue}$\u200C\u200D]$/u
    const extra = [], missing = []
    for (let c = 0; c < classes.length; c++) {
      if (c >= 0xD800 && c <= 0xDFFF) continue
      const bits = classes.charCodeAt(c) - 48, ch = String.fromCodePoint(c), hex = 'U+' + c.toString(16).toUpperCase()
      for (const [bit, re, kind] of [[1, start, 'start'], [2, part, 'part']]) {
        const engine = re.test(ch), ours = (bits & bit) !== 0
        if (ours && !engine) extra.push(kind + ' ' + hex)
        if (!ours && engine && (bits & 4)) missing.push(kind + ' ' + hex)
      }
    }
    console.log(JSON.stringify({ extra, missing }))
  )js";
  sys::Finished run = sys::Process("node").Arg("-e").Arg(kScript).Arg(tmpl).Stdout(sys::Stream::kCapture).Run();
  fs::remove_all(test::FsPath(dir));
  ASSERT_TRUE(run.ok()) << run.status.error().message();
  EXPECT_EQ(run.out, "{\"extra\":[],\"missing\":[]}\n");
}

TEST(JsString, EscapesWhatWouldEndOrBendTheLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"../pages/a/b.vue", "'../pages/a/b.vue'"},
      {"say \"hi\" `${x}` ñ 😀", "'say \"hi\" `${x}` ñ 😀'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {"a\nb\rc", "'a\\nb\\rc'"},
      {"a\u2028b\u2029c", "'a\\u2028b\\u2029c'"},
      {std::string("\0" "1", 2), "'\\x001'"},  // never "\01", an octal escape
      {"\t\x1B[31m\x7F", "'\\x09\\x1b[31m\\x7f'"},
      {"\u0085\u009F\u00A0", "'\\x85\\x9f\u00A0'"},
      {"x\xFFy\xC3", "'x\\ufffdy\\ufffd'"},
      {"a\u202Eb", "'a\u202Eb'"},  // format characters stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(JsString(c.in), c.want) << c.in;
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
