#include "dist/dist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "manifest/manifest.h"
#include "project/paths.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::dist {
namespace {

constexpr const char* kManifest = R"({"id":"demo","name":"Demo","version":"1.0.0","pages":[{"id":"p","component":"P"}]})";

class DistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempDir("dist_test");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(test::WriteFile(project::ManifestPath(root_), kManifest));
    ASSERT_TRUE(sys::MkdirAll(project::DistDir(root_), 0755));
  }
  void TearDown() override { std::filesystem::remove_all(test::FsPath(root_)); }

  std::string Read(const std::string& path) { return test::ReadFile(path).value_or("<missing>"); }

  // PrepareDist with the manifest as it reads now.
  base::Status Prepare(BrainCopy brain) {
    auto raw = manifest::ReadRaw(root_);
    if (!raw) return base::Unexpected(raw.error());
    return PrepareDist(root_, "demo", brain, std::move(*raw));
  }

  std::string root_;
};

TEST_F(DistTest, BeforeTheFirstBundleNothingIsWritten) {
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  EXPECT_FALSE(sys::Exists(project::OutputManifestPath(root_)));
  EXPECT_FALSE(sys::Exists(sys::JoinPath(project::DistDir(root_), project::kManifestName)));
}

TEST_F(DistTest, ABundleGetsBothManifestsAndAnUnchangedOneKeepsItsBuildTime) {
  ASSERT_TRUE(test::WriteFile(project::BundlePath(root_, "demo"), "bundle"));
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  const std::string first = Read(project::OutputManifestPath(root_));
  EXPECT_NE(first.find("\"checksum\""), std::string::npos) << first;
  EXPECT_NE(first.find(kHostAPIVersion), std::string::npos) << first;
  // The copy of the source manifest carries the same build block (its keys
  // in the order of a plain object).
  const std::string copy = Read(sys::JoinPath(project::DistDir(root_), project::kManifestName));
  const size_t sum = first.find("\"checksum\"");
  EXPECT_NE(copy.find(first.substr(sum, first.find(',', sum) - sum)), std::string::npos) << copy;

  // A build time that cannot be now: kept while the bundle stays the same.
  std::string old = first;
  const size_t at = old.find("\"builtAt\"");
  ASSERT_NE(at, std::string::npos);
  const size_t value = old.find('"', old.find(':', at)) + 1;
  old.replace(value, old.find('"', value) - value, "2001-02-03T04:05:06Z");
  ASSERT_TRUE(test::WriteFile(project::OutputManifestPath(root_), old));
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  EXPECT_EQ(Read(project::OutputManifestPath(root_)), old);

  // A changed bundle is a new build.
  ASSERT_TRUE(test::WriteFile(project::BundlePath(root_, "demo"), "bundle, built again"));
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  EXPECT_EQ(Read(project::OutputManifestPath(root_)).find("2001-02-03T04:05:06Z"), std::string::npos);
}

TEST_F(DistTest, KeepBuildTimeOnlyForTheSameBundle) {
  const std::string old = R"({"build":{"checksum":"abc","size":6,"builtAt":"2001-02-03T04:05:06Z"}})";
  manifest::BuildMeta same{.Checksum = "abc", .Size = 6, .BuiltAt = "now"};
  KeepBuildTime(old, same);
  EXPECT_EQ(same.BuiltAt, "2001-02-03T04:05:06Z");
  manifest::BuildMeta other_sum{.Checksum = "abd", .Size = 6, .BuiltAt = "now"};
  KeepBuildTime(old, other_sum);
  EXPECT_EQ(other_sum.BuiltAt, "now");
  manifest::BuildMeta other_size{.Checksum = "abc", .Size = 7, .BuiltAt = "now"};
  KeepBuildTime(old, other_size);
  EXPECT_EQ(other_size.BuiltAt, "now");
  manifest::BuildMeta broken{.Checksum = "abc", .Size = 6, .BuiltAt = "now"};
  KeepBuildTime("{not json", broken);
  EXPECT_EQ(broken.BuiltAt, "now");
}

TEST_F(DistTest, WriteIfChangedLeavesAnEqualFileAlone) {
  const std::string path = sys::JoinPath(project::DistDir(root_), "file.txt");
  ASSERT_TRUE(WriteIfChanged(project::DistDir(root_), path, "same"));
  const auto written = std::filesystem::last_write_time(test::FsPath(path));
  std::filesystem::last_write_time(test::FsPath(path), written - std::chrono::hours(1));
  const auto backdated = std::filesystem::last_write_time(test::FsPath(path));
  ASSERT_TRUE(WriteIfChanged(project::DistDir(root_), path, "same"));
  EXPECT_EQ(std::filesystem::last_write_time(test::FsPath(path)), backdated);
  ASSERT_TRUE(WriteIfChanged(project::DistDir(root_), path, "changed"));
  EXPECT_EQ(Read(path), "changed");
}

TEST_F(DistTest, TheBrainIsCopiedWhenMissingOrAsked) {
  ASSERT_TRUE(sys::MkdirAll(project::BrainDir(root_), 0755));
  ASSERT_TRUE(test::WriteFile(sys::JoinPath(project::BrainDir(root_), "notes.txt"), "one"));
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  const std::string copied = sys::JoinPath(project::DistBrainDir(root_), "notes.txt");
  EXPECT_EQ(Read(copied), "one");

  ASSERT_TRUE(test::WriteFile(sys::JoinPath(project::BrainDir(root_), "notes.txt"), "two"));
  ASSERT_TRUE(Prepare(BrainCopy::kIfMissing));
  EXPECT_EQ(Read(copied), "one");  // dist/brain is there: not copied again
  ASSERT_TRUE(Prepare(BrainCopy::kAlways));
  EXPECT_EQ(Read(copied), "two");
}

TEST(ProjectPaths, TheBundleIsNamedOnce) {
  EXPECT_EQ(project::BundleName("demo"), "space-demo.iife.js");
  EXPECT_EQ(project::BundlePath("/p", "demo"), sys::JoinPath("/p", "dist", "space-demo.iife.js"));
  EXPECT_EQ(project::OutputManifestPath("/p"), sys::JoinPath("/p", "dist", "manifest.json"));
}

}  // namespace
}  // namespace norvane::dist
