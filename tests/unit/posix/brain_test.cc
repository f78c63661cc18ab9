// Brain folder cases that only a POSIX system can hold: symbolic links and
// FIFOs in the source.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../brain_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::brain {
namespace {

namespace fs = std::filesystem;

TEST_F(CopyBrainDirTest, OddEntriesFailWithTheirPath) {
  Put("a.md", "first");
  ASSERT_TRUE(sys::MkdirAll(src_ + "/z/folder"));
  // A link to a folder inside the tree adds nothing: that folder is copied
  // at its real place, and the link is never descended into.
  fs::create_directory_symlink(src_ + "/z/folder", src_ + "/linked");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  EXPECT_TRUE(sys::IsDir(dst_ + "/z/folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ + "/linked")));
  fs::remove(src_ + "/linked");

  // A link to a folder outside is refused like any link out of the tree.
  ASSERT_TRUE(sys::MkdirAll(root_ + "/elsewhere"));
  fs::create_directory_symlink(root_ + "/elsewhere", src_ + "/m-out");
  auto out = CopyBrainDir(src_, dst_, Documents::kEncoded);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("failed to read " + src_ + "/m-out: open " + src_ +
                                                "/m-out: resolves to "))
      << out.error().message();
  EXPECT_TRUE(sys::Exists(dst_ + "/a.brain"));  // entries before it were copied
  fs::remove(src_ + "/m-out");

  // A FIFO is refused instead of blocking the build forever.
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0644), 0);
  auto fifo = CopyBrainDir(src_, dst_, Documents::kEncoded);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "failed to read " + src_ + "/pipe: open " + src_ + "/pipe: is a FIFO, not a regular file");
  fs::remove(src_ + "/pipe");

  // A link to a file in the tree is read through.
  Put("target.txt", "through the link");
  fs::create_symlink(src_ + "/target.txt", src_ + "/via.md");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  EXPECT_EQ(*test::ReadFile(dst_ + "/via.brain"), RefBase64(Xor("through the link", 0)));
}

TEST_F(CopyBrainDirTest, LinksOutOfTheTreeAreRefusedOnBothSides) {
  Put("agent.md", "# Agent\n");
  ASSERT_TRUE(test::WriteFile(root_ + "/secret", "outside the brain folder"));
  struct Case {
    std::string name, target;
  } leaks[] = {{"leak.md", "/etc/passwd"}, {"up.md", "../secret"}, {"zero.md", "/dev/zero"}};
  for (const Case& c : leaks) {
    fs::create_symlink(c.target, src_ + "/" + c.name);
    auto r = CopyBrainDir(src_, dst_, Documents::kEncoded);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find("failed to read " + src_ + "/" + c.name + ": open " + src_ + "/" + c.name +
                                       ": resolves to "),
              std::string::npos)
        << r.error().message();
    EXPECT_FALSE(sys::Exists(dst_ + "/" + c.name.substr(0, c.name.size() - 3) + ".brain")) << c.name;
    fs::remove(src_ + "/" + c.name);
  }

  // A link standing in dist/brain is replaced, its target left alone.
  fs::remove_all(dst_);
  ASSERT_TRUE(sys::MkdirAll(dst_));
  ASSERT_TRUE(test::WriteFile(root_ + "/victim", "keep"));
  fs::create_symlink(root_ + "/victim", dst_ + "/agent.brain");
  ASSERT_TRUE(CopyBrainDir(src_, dst_, Documents::kEncoded));
  EXPECT_EQ(*test::ReadFile(root_ + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dst_ + "/agent.brain"));
  EXPECT_EQ(*test::ReadFile(dst_ + "/agent.brain"), RefBase64(Xor("# Agent\n", 0)));
}

}  // namespace
}  // namespace norvane::brain
