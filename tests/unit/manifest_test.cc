#include "manifest/manifest.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "manifest_test.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::manifest {
namespace {

// ---------------------------------------------------------------- Read

TEST_F(ManifestTest, DecodingRules) {
  struct Case {
    std::string json;
    std::function<void(const SpaceManifest&)> check;
  } cases[] = {
      {R"({"ID":"upper","Name":"N","VERSION":"1.0.0"})",
       [](const SpaceManifest& m) {
         EXPECT_EQ(m.ID, "upper");
         EXPECT_EQ(m.Name, "N");
         EXPECT_EQ(m.Version, "1.0.0");
       }},
      // Both keys select the field; members apply in document order.
      {R"({"id":"exact","ID":"folded"})", [](const SpaceManifest& m) { EXPECT_EQ(m.ID, "folded"); }},
      {R"({"ID":"folded","id":"exact"})", [](const SpaceManifest& m) { EXPECT_EQ(m.ID, "exact"); }},
      {"{\"\xc5\xbf" "cope\":\"both\"}", [](const SpaceManifest& m) { EXPECT_EQ(m.Scope, "both"); }},
      {R"({"id":"a","id":"b"})", [](const SpaceManifest& m) { EXPECT_EQ(m.ID, "b"); }},
      {R"({"unknown":{"deep":[1e400, "x"]},"big":123456789012345678901234567890,"id":"x"})",
       [](const SpaceManifest& m) { EXPECT_EQ(m.ID, "x"); }},
      {R"({"id":null,"recommended":null,"navigation":null,"author":null})",
       [](const SpaceManifest& m) {
         EXPECT_EQ(m.ID, "");
         EXPECT_FALSE(m.Recommended);
         EXPECT_EQ(m.Navigation.Order, 0);
       }},
      // null leaves a value read earlier alone, as Go's decoder does.
      {R"({"id":"kept","id":null})", [](const SpaceManifest& m) { EXPECT_EQ(m.ID, "kept"); }},
      {R"({})", [](const SpaceManifest& m) { EXPECT_FALSE(m.Pages.has_value()); }},
      {R"({"pages":null})", [](const SpaceManifest& m) { EXPECT_FALSE(m.Pages.has_value()); }},
      {R"({"pages":[]})",
       [](const SpaceManifest& m) {
         ASSERT_TRUE(m.Pages.has_value());
         EXPECT_TRUE(m.Pages->empty());
       }},
      {R"({"pages":[{"path":"a","label":"A","default":true,"toolbar":[{"id":"t","action":"go"}]},{"component":"v.vue"}]})",
       [](const SpaceManifest& m) {
         ASSERT_EQ(m.PageList().size(), 2u);
         EXPECT_EQ(m.PageList()[0].Path, "a");
         EXPECT_TRUE(m.PageList()[0].Default);
         ASSERT_EQ(m.PageList()[0].Toolbar.size(), 1u);
         EXPECT_EQ(m.PageList()[0].Toolbar[0].Action, "go");
         EXPECT_EQ(m.PageList()[1].Component, "v.vue");
       }},
      // A repeated object decodes over the earlier one (Go merges records).
      {R"({"author":{"name":"a","email":"e"},"author":{"name":"b"}})",
       [](const SpaceManifest& m) {
         EXPECT_EQ(m.Author.Name, "b");
         EXPECT_EQ(m.Author.Email, "e");
       }},
      {R"({"navigation":{"order":9223372036854775807}})",
       [](const SpaceManifest& m) { EXPECT_EQ(m.Navigation.Order, INT64_MAX); }},
      {R"({"navigation":{"order":-9223372036854775808}})",
       [](const SpaceManifest& m) { EXPECT_EQ(m.Navigation.Order, INT64_MIN); }},
      {R"({"navigation":{"order":-0}})", [](const SpaceManifest& m) { EXPECT_EQ(m.Navigation.Order, 0); }},
      {R"({"contextMenus":{"b":[{"id":"x","children":[{"label":"c"}],"action":{"type":"t","params":{"n":1.5,"l":[null]},"query":{"q":"v"}}}],"a":[]}})",
       [](const SpaceManifest& m) {
         ASSERT_EQ(m.ContextMenus.size(), 2u);
         const ContextMenuItem& item = m.ContextMenus.at("b").at(0);
         EXPECT_EQ(item.Children.at(0).Label, "c");
         ASSERT_TRUE(item.Action.has_value());
         EXPECT_EQ(std::get<double>(item.Action->Params.at("n").v), 1.5);
         EXPECT_EQ(item.Action->Query.at("q"), "v");
         EXPECT_TRUE(m.ContextMenus.at("a").empty());
       }},
      {R"({"hooks":{"preBuild":"echo hi"},"permissions":{},"theme":null})",
       [](const SpaceManifest& m) {
         ASSERT_TRUE(m.Hooks.has_value());
         EXPECT_EQ(m.Hooks->PreBuild, "echo hi");
         EXPECT_TRUE(m.Permissions.has_value());
         EXPECT_FALSE(m.Theme.has_value());
       }},
      {"null", [](const SpaceManifest& m) { EXPECT_EQ(Validate(m).size(), 9u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Write(c.json);
    auto m = Read(dir_);
    ASSERT_TRUE(m) << m.error().message();
    c.check(*m);
  }
}

TEST_F(ManifestTest, DecodingErrors) {
  const std::string p = "invalid JSON in space.manifest.json: ";
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"id":1})", p + "json: cannot unmarshal number into field id of type string"},
      {R"({"recommended":"true"})", p + "json: cannot unmarshal string into field recommended of type bool"},
      {R"({"navigation":{"order":1.5}})", p + "json: cannot unmarshal number 1.5 into field navigation.order of type int64"},
      {R"({"navigation":{"order":1e2}})", p + "json: cannot unmarshal number 1e2 into field navigation.order of type int64"},
      {R"({"navigation":{"order":"1"}})", p + "json: cannot unmarshal string into field navigation.order of type int64"},
      {R"({"navigation":{"order":9223372036854775808}})",
       p + "json: cannot unmarshal number 9223372036854775808 into field navigation.order of type int64"},
      {R"({"navigation":{"order":1e400}})", p + "json: cannot unmarshal number 1e400 into field navigation.order of type int64"},
      {R"({"pages":{}})", p + "json: cannot unmarshal object into field pages of type array"},
      {R"({"pages":[{"path":"a"},{"label":5}]})", p + "json: cannot unmarshal number into field pages[1].label of type string"},
      {R"({"author":"me"})", p + "json: cannot unmarshal string into field author of type object"},
      // A null element or map value is an entry that is none, not a missing member.
      {R"({"pages":[{"path":""},null]})", p + "json: cannot unmarshal null into field pages[1] of type object"},
      {R"({"keywords":[null]})", p + "json: cannot unmarshal null into field keywords[0] of type string"},
      {R"({"contextMenus":{"a":null}})", p + "json: cannot unmarshal null into field contextMenus.a of type array"},
      {R"({"contextMenus":{"m":[{"action":{"query":{"q":null}}}]}})",
       p + "json: cannot unmarshal null into field contextMenus.m[0].action.query.q of type string"},
      {R"({"contextMenus":{"m":[{"action":{"params":{"x":[1e999]}}}]}})",
       p + "json: cannot unmarshal number 1e999 into field contextMenus.m[0].action.params.x[0] of type float64"},
      // The first type error in document order is the one reported.
      {R"({"id":true,"name":false})", p + "json: cannot unmarshal bool into field id of type string"},
      {"[]", p + "json: cannot unmarshal array into value of type object"},
      {R"("text")", p + "json: cannot unmarshal string into value of type object"},
      {"12", p + "json: cannot unmarshal number into value of type object"},
      {"true", p + "json: cannot unmarshal bool into value of type object"},
      // Syntax errors anywhere come before type errors.
      {R"({"id":1,)", p + "unexpected end of JSON input"},
      {"{\"id\":\"\xff\"}", p + "invalid UTF-8 byte 0xff in string literal at line 1, column 8"},
  };
  for (const Case& c : cases) {
    Write(c.json);
    auto m = Read(dir_);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().message(), c.want) << c.json;
  }
}

TEST_F(ManifestTest, ReadFailuresNameTheBareFileName) {
  // The fixture's folder is still empty here, so opening the file is the step that fails.
  auto missing = Read(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read space.manifest.json: open " + dir_ +
                                           "/space.manifest.json: no such file or directory");
  EXPECT_FALSE(Exists(dir_));

  // A folder takes the manifest's name. Opening it for reading works and only the read fails, so
  // the message says "read" where the one above says "open". Exists is true for it all the same:
  // it does not ask for a regular file.
  ASSERT_TRUE(sys::Mkdir(sys::JoinPath(dir_, kFileName)));
  EXPECT_TRUE(Exists(dir_));
  // Both readers must fail with the same words, so callers can show either message.
  for (auto message : {Read(dir_).error().message(), ReadRaw(dir_).error().message()}) {
    EXPECT_EQ(message, "could not read space.manifest.json: read " + dir_ + "/space.manifest.json: is a directory");
  }
}

// ---------------------------------------------------------------- ReadRaw

TEST_F(ManifestTest, ReadRawKeepsEveryMember) {
  Write(R"({"zeta":{"b":[1,"x",null,true]},"id":"a","ID":"b","id":"c","n":1.50})");
  auto raw = ReadRaw(dir_);
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_EQ(raw->size(), 4u);
  EXPECT_EQ(std::get<std::string>(raw->at("id").v), "c");
  EXPECT_EQ(std::get<std::string>(raw->at("ID").v), "b");
  EXPECT_EQ(std::get<double>(raw->at("n").v), 1.5);
  EXPECT_EQ(std::get<json::Array>(std::get<json::Object>(raw->at("zeta").v).at("b").v).size(), 4u);

  Write("null");
  auto empty = ReadRaw(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (std::string text : {"[]", "\"s\"", "false"}) {
    Write(text);
    auto bad = ReadRaw(dir_);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message().rfind("invalid JSON in space.manifest.json: json: cannot unmarshal ", 0), 0u);
  }
  Write(R"({"a":{"b":1e400}})");
  EXPECT_EQ(ReadRaw(dir_).error().message(),
            "invalid JSON in space.manifest.json: json: cannot unmarshal number 1e400 into field a.b of type float64");
}

// ---------------------------------------------------------------- WriteWithBuild

TEST_F(ManifestTest, WriteWithBuildFormat) {
  Write(R"({
    "name": "Demo <b> & co\u2028",
    "version": "0.1.0",
    "build": {"old": true},
    "author": {"name": "A", "email": "a@x"},
    "custom": {"z": 1e21, "a": [100, 1.50, 1e2, 1e-7, 0.000001], "m": {}, "l": []},
    "description": "tab\there",
    "id": "demo"
  })");
  auto raw = ReadRaw(dir_);
  ASSERT_TRUE(raw);
  const BuildMeta meta{.Checksum = std::string(64, 'a'), .Size = 12345, .HostAPIVersion = "1", .BuiltAt = "2025-01-02T03:04:05Z"};
  ASSERT_TRUE(WriteWithBuild(dir_, *raw, meta));
  EXPECT_TRUE(raw->at("build").is_object());  // the caller's map gets the member

  auto written = test::ReadFile(sys::JoinPath(dir_, "manifest.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            "{\n"
            "  \"author\": {\n"
            "    \"email\": \"a@x\",\n"
            "    \"name\": \"A\"\n"
            "  },\n"
            "  \"build\": {\n"
            "    \"checksum\": \"" + std::string(64, 'a') + "\",\n"
            "    \"size\": 12345,\n"
            "    \"hostApiVersion\": \"1\",\n"
            "    \"builtAt\": \"2025-01-02T03:04:05Z\"\n"
            "  },\n"
            "  \"custom\": {\n"
            "    \"a\": [\n"
            "      100,\n"
            "      1.5,\n"
            "      100,\n"
            "      1e-7,\n"
            "      0.000001\n"
            "    ],\n"
            "    \"l\": [],\n"
            "    \"m\": {},\n"
            "    \"z\": 1e+21\n"
            "  },\n"
            "  \"description\": \"tab\\there\",\n"
            "  \"id\": \"demo\",\n"
            "  \"name\": \"Demo \\u003cb\\u003e \\u0026 co\\u2028\",\n"
            "  \"version\": \"0.1.0\"\n"
            "}\n");
#ifndef _WIN32
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(sys::JoinPath(dir_, "manifest.json").c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides, so only the remaining
  // permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
#endif

  // A missing output folder is the write's own error, and nothing is written.
  auto st2 = WriteWithBuild(sys::JoinPath(dir_, "missing"), *raw, meta);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "open " + dir_ + "/missing/manifest.json: no such file or directory");
}

TEST_F(ManifestTest, WriteWithBuildOnEmptyManifest) {
  json::Object raw;
  ASSERT_TRUE(WriteWithBuild(dir_, raw, BuildMeta{}));
  EXPECT_EQ(*test::ReadFile(sys::JoinPath(dir_, "manifest.json")),
            "{\n  \"build\": {\n    \"checksum\": \"\",\n    \"size\": 0,\n    \"hostApiVersion\": \"\",\n"
            "    \"builtAt\": \"\"\n  }\n}\n");
}

// ---------------------------------------------------------------- Compact

TEST_F(ManifestTest, CompactForm) {
  // Compact writes its members in a fixed order, whatever the order in the file. Members such as
  // id, icon, navigation and pages are written even when empty, while a false recommended and
  // empty toolbar or skills lists are left out. An optional record that has a value is written
  // although it is empty: hooks as {}, theme with its two empty strings. Keys of maps are sorted,
  // so menu "a" comes before "z" and param "a" before "b".
  struct Case {
    std::string json, want;
  } cases[] = {
      {"{}",
       R"({"id":"","name":"","version":"","description":"","author":{"name":""},"icon":"","scope":"",)"
       R"("navigation":{"label":"","icon":"","to":"","order":0},"pages":null})"},
      {R"({"pages":[],"recommended":false,"toolbar":[],"skills":[],"hooks":{}})",
       R"({"id":"","name":"","version":"","description":"","author":{"name":""},"icon":"","scope":"",)"
       R"("navigation":{"label":"","icon":"","to":"","order":0},"pages":[],"hooks":{}})"},
      {R"({"keywords":["k"],"recommended":true,"id":"x<y","navigation":{"order":100,"label":"L"},"author":{"url":"u","name":"n"},)"
       R"("minNorvaneVersion":"2.0.0","agent":"brain/agent.md","theme":{},"permissions":{"canRunCommands":true},)"
       R"("dependencies":{"spaces":["s"]},"pages":[{"label":"Home","path":"","default":false,"requiresContext":true}],)"
       R"("contextMenus":{"z":[],"a":[{"type":"sep","action":{"type":"open","params":{"b":2,"a":[true]},"query":{"y":"1","x":"2"}}}]}})",
       R"({"id":"x\u003cy","name":"","version":"","description":"","author":{"name":"n","url":"u"},"icon":"","scope":"",)"
       R"("minNorvaneVersion":"2.0.0","navigation":{"label":"L","icon":"","to":"","order":100},)"
       R"("pages":[{"path":"","label":"Home","requiresContext":true}],)"
       R"("contextMenus":{"a":[{"type":"sep","action":{"type":"open","params":{"a":[true],"b":2},"query":{"x":"2","y":"1"}}}],"z":[]},)"
       R"("agent":"brain/agent.md","dependencies":{"spaces":["s"]},"permissions":{"canRunCommands":true},)"
       R"("keywords":["k"],"recommended":true,"theme":{"color":"","bg":""}})"},
  };
  for (const Case& c : cases) {
    Write(c.json);
    auto m = Read(dir_);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(Compact(*m), c.want) << c.json;
  }
}

// ---------------------------------------------------------------- Validate

SpaceManifest ValidManifest() {
  // The smallest record that passes all the rules. FieldRules changes one field of it at a time,
  // so a value here that breaks a rule would upset every case there.
  SpaceManifest m;
  m.ID = "my-space";
  m.Name = "My Space";
  m.Version = "0.1.0";
  m.Description = "d";
  m.Author.Name = "me";
  m.Icon = "i-lucide-box";
  m.Scope = "project";
  // One default page is enough: the rule asks for a list that is not empty and does not look into
  // the page.
  m.Pages = std::vector<Page>{Page{}};
  // The label alone makes the navigation count as present; resetting the whole record breaks the
  // rule.
  m.Navigation.Label = "My Space";
  return m;
}

TEST(Validate, EmptyRecordBreaksEveryRuleInOrder) {
  // Comparing whole vectors fixes the order of the messages as well as their text.
  EXPECT_EQ(Validate(SpaceManifest{}),
            (std::vector<std::string>{
                "id: must be lowercase alphanumeric with hyphens, starting with a letter",
                "name: must be a non-empty string",
                "version: must be a valid semver (e.g. 1.0.0)",
                "description: must be a string",
                "author: must be an object with a name",
                "icon: must be a string",
                "scope: must be \"company\", \"project\", or \"both\"",
                "pages: must be a non-empty array",
                "navigation: must be an object",
            }));
  // The counterpart: the base record of the other tests breaks no rule.
  EXPECT_TRUE(Validate(ValidManifest()).empty());
}

TEST(Validate, FieldRules) {
  struct Case {
    std::function<void(SpaceManifest&)> change;
    bool valid;
    const char* what;
  } cases[] = {
      {[](SpaceManifest& m) { m.ID = "My-Space"; }, false, "upper case id"},
      {[](SpaceManifest& m) { m.ID = "1space"; }, false, "id starting with a digit"},
      {[](SpaceManifest& m) { m.ID = "my_space"; }, false, "underscore"},
      {[](SpaceManifest& m) { m.ID = ""; }, false, "empty id"},
      {[](SpaceManifest& m) { m.ID = "a\n"; }, false, "id ending in a line feed"},
      {[](SpaceManifest& m) { m.ID = "a"; }, true, "one letter"},
      {[](SpaceManifest& m) { m.ID = "a--b-"; }, true, "hyphens"},
      {[](SpaceManifest& m) { m.Version = "1.2.3-beta.1"; }, true, "pre-release"},
      {[](SpaceManifest& m) { m.Version = "1.2.3.4"; }, true, "four numbers"},
      {[](SpaceManifest& m) { m.Version = "1.2.3x"; }, true, "trailing text"},
      {[](SpaceManifest& m) { m.Version = "v1.2.3"; }, false, "leading v"},
      {[](SpaceManifest& m) { m.Version = "1.2"; }, false, "two numbers"},
      {[](SpaceManifest& m) { m.Version = ""; }, false, "empty version"},
      {[](SpaceManifest& m) { m.Version = "\xd9\xa1.2.3"; }, false, "Arabic-Indic digit"},
      {[](SpaceManifest& m) { m.Scope = "Both"; }, false, "scope case"},
      {[](SpaceManifest& m) { m.Scope = "company"; }, true, "company"},
      {[](SpaceManifest& m) { m.Scope = "both"; }, true, "both"},
      {[](SpaceManifest& m) { m.Description = " "; }, true, "blank description"},
      {[](SpaceManifest& m) { m.Description = ""; }, false, "empty description"},
      {[](SpaceManifest& m) { m.Pages = std::vector<Page>{}; }, false, "no pages"},
      {[](SpaceManifest& m) { m.Navigation = {}; }, false, "no navigation"},
      {[](SpaceManifest& m) { m.MinNorvaneVersion = "junk"; }, true, "unchecked field"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    SpaceManifest m = ValidManifest();
    c.change(m);
    auto broken = Validate(m);
    EXPECT_EQ(broken.empty(), c.valid) << c.what;
    // Together with the line above, a bad value must give exactly one message: a change to one
    // field must not trip another field's rule.
    EXPECT_LE(broken.size(), 1u) << c.what;
  }
}

TEST(ParseVersion, FindsTheReleaseNumbersAtTheStart) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view major, minor, patch, rest;
  } cases[] = {
      {"1.2.3", true, "1", "2", "3", ""},
      {"10.20.30-beta.1", true, "10", "20", "30", "-beta.1"},
      {"1.2.3.4", true, "1", "2", "3", ".4"},
      {"01.2.3x", true, "01", "2", "3", "x"},
      {"99999999999999999999.0.0", true, "99999999999999999999", "0", "0", ""},
      {"", false, "", "", "", ""},
      {"1.2", false, "", "", "", ""},
      {"1.2.", false, "", "", "", ""},
      {"1..3", false, "", "", "", ""},
      {"v1.2.3", false, "", "", "", ""},
      {" 1.2.3", false, "", "", "", ""},
      {"-1.0.0", false, "", "", "", ""},
      {"1.+2.3", false, "", "", "", ""},
      {"\xd9\xa1.2.3", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    // Refused inputs have no parts to compare.
    if (!v) continue;
    EXPECT_EQ(v->Major, c.major) << c.in;
    EXPECT_EQ(v->Minor, c.minor) << c.in;
    EXPECT_EQ(v->Patch, c.patch) << c.in;
    EXPECT_EQ(v->Rest, c.rest) << c.in;
  }
}

TEST(ValidID, LowercaseLetterThenLettersDigitsHyphens) {
  // Hyphens may repeat and may end the id; only the first character has to be a letter.
  for (const char* ok : {"a", "my-space", "a1-b2", "a--"}) EXPECT_TRUE(ValidID(ok)) << ok;
  // The "a\n" case guards against a match that stops before a final line feed, and "é" shows that
  // letters outside ASCII do not count.
  for (const char* bad : {"", "1a", "-a", "My", "a_b", "a\n", "a b", "é"}) EXPECT_FALSE(ValidID(bad)) << bad;
}

}  // namespace
}  // namespace norvane::manifest
