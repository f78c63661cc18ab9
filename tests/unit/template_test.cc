#include "scaffold/template.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "templates/space_templates.h"

namespace norvane::scaffold {
namespace {

const ScaffoldData kData{.Name = "my-space", .DisplayName = "My Space", .DisplayNameNoSpace = "MySpace"};

// EXPECT_TRUE records a failure but does not stop, so the result is tested again before Execute; a
// bad template then renders as empty text.
std::string Render(std::string_view text) {
  auto t = Template::Parse(text);
  EXPECT_TRUE(t) << text << ": " << t.error().message();
  return t ? t->Execute(kData) : std::string();
}

TEST(Template, RendersFieldsAndConstants) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"plain } { text }}", "plain } { text }}"},
      {"{{.Name}}", "my-space"},
      {"id: {{.Name}}-new, {{.DisplayName}}, create{{.DisplayNameNoSpace}}\n",
       "id: my-space-new, My Space, createMySpace\n"},
      {"{{ .Name }}|{{\t.DisplayName\n}}", "my-space|My Space"},
      {R"({{"{{"}}context.user.name{{"}}"}})", "{{context.user.name}}"},
      {R"(a{{"say \"hi\"\\\n"}}b)", "a" "say \"hi\"\\\n" "b"},
      {R"({{"\x41\u00e9\t"}})", "A\xc3\xa9\t"},
      {"{{`raw \\n }}`}}", "raw \\n }}"},
      {"{{.Name}}{{.Name}}", "my-spacemy-space"},
      {"\xc3\xa9 {{.Name}} \r\n", "\xc3\xa9 my-space \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(Template, RejectsMalformedActions) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"abc {{.Name", "line 1: unclosed action"},
      {"a\nb\n{{ ", "line 3: unclosed action"},
      {"{{.Name}", "line 1: unclosed action"},
      {"x\n{{.Nme}}", "line 2: unknown field .Nme"},
      {"{{.name}}", "line 1: unknown field .name"},
      {"{{.}}", "line 1: expected a field name after \".\""},
      {"{{}}", "line 1: missing value for action"},
      {"{{ Name }}", "line 1: unexpected \"Name\" in action"},
      {"{{.Name .DisplayName}}", "line 1: unexpected \".DisplayName\" in action"},
      {"{{.Name | printf}}", "line 1: unexpected \"|\" in action"},
      {R"({{"abc}})", "line 1: unterminated quoted string"},
      {R"({{"a\qb"}})", "line 1: unknown escape sequence \\q in quoted string"},
      {R"({{"\x4"}})", "line 1: invalid escape \\x in quoted string"},
      {"{{`abc}}", "line 1: unterminated raw quoted string"},
      {"fine {{.Name}} then {{-", "line 1: unexpected \"-\" in action"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.error) << c.text;
  }
}

// Each hyphen becomes one space and the letter after it a capital. Empty parts count, so
// "my--space" keeps two spaces, and a digit stays as it is: "a1-2b" gives "A1 2b".
TEST(DisplayName, SplitsAtHyphens) {
  struct Case {
    std::string name, display, no_space;
  } cases[] = {
      {"my-space", "My Space", "MySpace"}, {"notes", "Notes", "Notes"},     {"a1-2b", "A1 2b", "A12b"},
      {"my--space", "My  Space", "MySpace"}, {"notes-", "Notes ", "Notes"}, {"x-y-z", "X Y Z", "XYZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToDisplayName(c.name), c.display) << c.name;
    ScaffoldData d = MakeScaffoldData(c.name);
    EXPECT_EQ(d.Name, c.name);
    EXPECT_EQ(d.DisplayName, c.display);
    EXPECT_EQ(d.DisplayNameNoSpace, c.no_space);
    // The version comes from the build and not from the name; kData does not set it, so only this
    // line checks it.
    EXPECT_EQ(d.CliVersion, NORVANE_VERSION);
  }
}

// Every built-in template parses, and renders to text with a final line feed,
// no carriage return and no placeholder left but the host application's own.
TEST(SpaceTemplates, AllRenderCleanly) {
  base::EmbeddedFS fs = templates::SpaceTemplates();
  for (const base::EmbeddedFile& f : fs.files()) {
    if (!f.name.ends_with(".tmpl")) continue;
    auto t = Template::Parse(f.data);
    ASSERT_TRUE(t) << f.name << ": " << t.error().message();
    std::string out = t->Execute(kData);
    EXPECT_TRUE(out.ends_with("\n")) << f.name;
    EXPECT_EQ(out.find('\r'), std::string::npos) << f.name;
    EXPECT_EQ(out.find('\t'), std::string::npos) << f.name;
    std::string rest = out;
    for (std::string host : {"{{context.project.name}}", "{{context.user.name}}"}) {
      for (size_t at; (at = rest.find(host)) != std::string::npos;) rest.erase(at, host.size());
    }
    EXPECT_EQ(rest.find("{{"), std::string::npos) << f.name;
    EXPECT_EQ(rest.find("}}"), std::string::npos) << f.name;
  }
  for (std::string name : {"space.manifest.json", "package.json", "vite.config.ts", "index.vue", "agent.md", "skill.md",
                           "build.yml", "tsconfig.json", "gitignore", "readme.md", "eslint.config.js", "env.d.ts",
                           "e2e/playwright.config.ts", "e2e/space.spec.ts"}) {
    EXPECT_TRUE(fs.Open("templates/space/" + name + ".tmpl")) << name;
  }
}

}  // namespace
}  // namespace norvane::scaffold
