/*
 * Checks the parts of publishing that need no server: size texts, version arithmetic and checks,
 * decoding of the answer, and the version bump in project files. The first four work on plain
 * values in tables; the last writes real files through the VersionFilesTest fixture and reads them
 * back.
 */
#include "publish/publish.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "publish_test.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::publish {
namespace {

namespace fs = std::filesystem;

TEST(FormatBytes, PicksTheUnitByMagnitude) {
  // The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to 1024.0. A negative count is below 1024 and prints as bytes.
  struct Case {
    int64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {2621440, "2.5 MB"},    {-5, "-5 B"},
      {int64_t{50} << 20, "50.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(Bump, RaisesOnePartAndKeepsTheOthersAsWritten) {
  // Parts below the raised one become 0, and parts above it keep their text: the minor bump of
  // 01.02.3 gives 01.3.0. A part that is no number counts as 0, so z becomes 1. Text without
  // exactly three parts comes back unchanged, and the largest 64-bit value wraps to the smallest.
  struct Case {
    std::string version, patch, minor, major;
  } cases[] = {
      {"1.2.3", "1.2.4", "1.3.0", "2.0.0"},
      {"01.02.3", "01.02.4", "01.3.0", "2.0.0"},
      {"1.0.0-beta", "1.0.1", "1.1.0", "2.0.0"},
      {"1.0", "1.0", "1.0", "1.0"},
      {"1.2.3.4", "1.2.3.4", "1.2.3.4", "1.2.3.4"},
      {"", "", "", ""},
      {"x.y.z", "x.y.1", "x.1.0", "1.0.0"},
      {"+1.-2.-1", "+1.-2.0", "+1.-1.0", "2.0.0"},
      {"9223372036854775807.0.9223372036854775807", "9223372036854775807.0.-9223372036854775808",
       "9223372036854775807.1.0", "-9223372036854775808.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BumpPatch(c.version), c.patch) << c.version;
    EXPECT_EQ(BumpMinor(c.version), c.minor) << c.version;
    EXPECT_EQ(BumpMajor(c.version), c.major) << c.version;
  }
}

TEST(CheckVersion, WantsThreePartsOfDigits) {
  // Leading zeros pass, and a part may be as large as a signed 64-bit number allows; one more is
  // refused below.
  for (const char* ok : {"1.2.3", "10.0.0", "0.0.0", "01.2.3", "9223372036854775807.0.0"}) {
    EXPECT_EQ(CheckVersion(ok), std::nullopt) << ok;
  }
  // A sign would end up in the tag: v-1.0.0.
  for (const char* bad : {"", "1.2", "1.2.x", "1.2.3.4", "1..3", "v1.2.3", "1.2.3-beta", " 1.2.3", "1.2.+",
                          "9223372036854775808.0.0", "1.2.3 ", "-1.0.0", "+1.+2.+3", "1.-2.3", "-0.0.0"}) {
    EXPECT_EQ(CheckVersion(bad), "must be semver (x.y.z)") << bad;
  }
}

TEST(DecodeResult, ReadsTheAnswerByTheManifestRules) {
  // Member names match in any letter case and the later duplicate wins, so "STATUS" gives way to
  // "status". The unknown "extra" is skipped.
  auto r = DecodeResult(R"({"STATUS": "approved", "status": "pending_review", "extra": [1],
      "space": {"id": "s", "Version": "1.0.0", "status": "live"},
      "build": {"checksum": "abc", "size": 2621440, "duration": "12s"},
      "error": "", "errors": ["a", "b"], "log": "line\n"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "pending_review");
  ASSERT_TRUE(r->Space && r->Build);
  EXPECT_EQ(r->Space->Version, "1.0.0");
  EXPECT_EQ(r->Build->Size, 2621440);
  EXPECT_EQ(r->Build->Duration, "12s");
  EXPECT_EQ(r->Errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Log, "line\n");

  auto empty = DecodeResult("{}");
  ASSERT_TRUE(empty);
  // An absent object stays unset, which is why Space and Build are tested before use above.
  EXPECT_FALSE(empty->Build);
  for (const char* bad : {"", "<html>", R"({"status": 1})", R"({"build": {"size": 1.5}})", R"({"errors": "x"})",
                          "[]"}) {
    EXPECT_FALSE(DecodeResult(bad)) << bad;
  }
}

TEST_F(VersionFilesTest, ReplacesTheFirstExactMemberInBothFiles) {
  // The nested version holds the same text, so a replacement of every match would show up in the
  // comparison below.
  ASSERT_TRUE(test::WriteFile(dir_ + "/package.json",
                             "{\n  \"version\": \"1.2.3\",\n  \"x\": {\"version\": \"1.2.3\"}\n}\n", 0640));
  ASSERT_TRUE(test::WriteFile(dir_ + "/space.manifest.json", "{\"version\":\"1.2.3\"}\n"));
  auto changed = SetVersionInFiles(dir_, "1.2.3", "1.2.4");
  ASSERT_TRUE(changed);
  // Only files whose text changed are listed, so the untouched manifest is absent.
  EXPECT_EQ(*changed, std::vector<std::string>{"package.json"});
  EXPECT_EQ(Read("package.json"), "{\n  \"version\": \"1.2.4\",\n  \"x\": {\"version\": \"1.2.3\"}\n}\n");
  EXPECT_EQ(Read("space.manifest.json"), "{\"version\":\"1.2.3\"}\n");  // no blank: left alone
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/package.json").c_str(), &st), 0);
  // The rewritten file must keep the 0640 it was made with, not fall back to default permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  EXPECT_EQ(fs::directory_iterator(dir_) != fs::directory_iterator(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no temp files left
}

TEST_F(VersionFilesTest, MissingFileIsPassedOver) {
  ASSERT_TRUE(test::WriteFile(dir_ + "/space.manifest.json", "{\"version\": \"1.0.0\"}"));
  auto changed = SetVersionInFiles(dir_, "1.0.0", "2.0.0");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<std::string>{"space.manifest.json"});
  // The absent file is neither an error nor created by the bump.
  EXPECT_EQ(Read("package.json"), "<missing>");
  EXPECT_EQ(Read("space.manifest.json"), "{\"version\": \"2.0.0\"}");
}

}  // namespace
}  // namespace norvane::publish
