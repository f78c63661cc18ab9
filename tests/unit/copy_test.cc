#include "copy/copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "sys/fs.h"

namespace norvane::copy {
namespace {

namespace fs = std::filesystem;

class CopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "copy_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    src_ = root_ + "/dist";
    dst_ = root_ + "/install/space";
    ASSERT_TRUE(sys::MkdirAll(src_));
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path)));
    ASSERT_TRUE(sys::WriteFile(path, data));
  }
  std::string Get(const std::string& path) {
    auto data = sys::ReadFile(path);
    return data ? *data : "<" + data.error().message() + ">";
  }

  std::string root_, src_, dst_;
};

TEST_F(CopyTest, CopiesTreeWithEmptyFoldersAndKeepsOtherFiles) {
  Put(src_ + "/space-x.iife.js", "bundle");
  Put(src_ + "/brain/agent.brain", std::string(300000, 'b'));
  Put(src_ + "/a/b/deep.txt", "deep");
  ASSERT_TRUE(sys::MkdirAll(src_ + "/empty/inner"));
  Put(dst_ + "/old-only.txt", "left from an earlier install");
  Put(dst_ + "/space-x.iife.js", "a much longer bundle from before");

  ASSERT_TRUE(Dir(src_, dst_));

  EXPECT_EQ(Get(dst_ + "/space-x.iife.js"), "bundle");
  EXPECT_EQ(Get(dst_ + "/brain/agent.brain"), std::string(300000, 'b'));
  EXPECT_EQ(Get(dst_ + "/a/b/deep.txt"), "deep");
  EXPECT_TRUE(sys::IsDir(dst_ + "/empty/inner"));
  EXPECT_EQ(Get(dst_ + "/old-only.txt"), "left from an earlier install");
}

TEST_F(CopyTest, NewFilesGetDefaultModeNotTheSources) {
  Put(src_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src_ + "/run.sh").c_str(), 0700), 0);
  mode_t old = ::umask(022);
  auto copied = Dir(src_, dst_);
  ::umask(old);
  ASSERT_TRUE(copied) << copied.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(CopyTest, LinksInsideTheTreeAreReadThrough) {
  Put(src_ + "/real/file.txt", "content");
  fs::create_symlink("real/file.txt", src_ + "/link.txt");
  fs::create_directory_symlink("real", src_ + "/linked-dir");
  auto copied = Dir(src_, dst_);
  // A link to a folder is not descended into; copying it as a file fails.
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "failed to open " + src_ + "/linked-dir: open " + src_ + "/linked-dir: is a directory");
  EXPECT_EQ(Get(dst_ + "/link.txt"), "content");
  EXPECT_FALSE(fs::is_symlink(dst_ + "/link.txt"));
}

TEST_F(CopyTest, RefusesLinksLeadingOutOfTheTree) {
  Put(root_ + "/secret.txt", "secret");
  Put(src_ + "/a.txt", "a");
  fs::create_symlink("../secret.txt", src_ + "/b-leak.txt");
  auto copied = Dir(src_, dst_);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message().find("refusing to copy " + src_ + "/b-leak.txt"), std::string::npos)
      << copied.error().message();
  EXPECT_EQ(Get(dst_ + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dst_ + "/b-leak.txt"));
}

TEST_F(CopyTest, ReportsFailuresWithTheirPaths) {
  struct Case {
    std::string name;
    std::function<void(CopyTest&)> arrange;
    std::string want;  // the error message, with SRC and DST for the folders
  } cases[] = {
      {"dangling link",
       [](CopyTest& t) { fs::create_symlink("nowhere", t.src_ + "/gone"); },
       "failed to open SRC/gone: open SRC/gone: no such file or directory"},
      {"fifo",
       [](CopyTest& t) { ASSERT_EQ(::mkfifo((t.src_ + "/pipe").c_str(), 0644), 0); },
       "failed to open SRC/pipe: open SRC/pipe: not a regular file"},
      {"folder where a file goes",
       [](CopyTest& t) {
         t.Put(t.src_ + "/x.js", "x");
         ASSERT_TRUE(sys::MkdirAll(t.dst_ + "/x.js"));
       },
       "failed to create DST/x.js: open DST/x.js: is a directory"},
      {"file where a folder goes",
       [](CopyTest& t) {
         t.Put(t.src_ + "/brain/a.brain", "x");
         t.Put(t.dst_ + "/brain", "not a folder");
       },
       "mkdir DST/brain: not a directory"},
      {"missing source", [](CopyTest& t) { fs::remove_all(t.src_); },
       "lstat SRC: no such file or directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    ASSERT_TRUE(sys::MkdirAll(src_));
    c.arrange(*this);
    auto copied = Dir(src_, dst_);
    ASSERT_FALSE(copied) << c.name;
    std::string want = c.want;
    for (auto [from, to] : {std::pair{std::string("SRC"), src_}, std::pair{std::string("DST"), dst_}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(copied.error().message(), want) << c.name;
  }
}

TEST(InstallDir, ChecksTheIdAndJoinsTheSpacesFolder) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  auto ok = InstallDir("my-space");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/home/someone/.norvane/spaces/my-space");
  EXPECT_EQ(*SpacesDir(), "/home/someone/.norvane/spaces");
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "/abs", "../up"}) {
    auto refused = InstallDir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Invalid space id \"" + bad + "\": it must be a single folder name");
  }
  struct Control {
    std::string id, shown;
  } controls[] = {{std::string("a\0", 2), "a\\u0000"}, {"a\n", "a\\u000a"}, {"\x1b]0;x\x07", "\\u001b]0;x\\u0007"},
                  {"a\x7f", "a\\u007f"}};
  for (const Control& c : controls) {
    auto refused = CheckID(c.id);
    ASSERT_FALSE(refused) << c.shown;
    EXPECT_EQ(refused.error().message(), "Invalid space id \"" + c.shown + "\": it must be a single folder name");
  }
  for (std::string good : {"a", "my-space-2", "...", ".hidden", "caf\xc3\xa9"}) EXPECT_TRUE(CheckID(good)) << good;
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace norvane::copy
