// Copy cases that only a POSIX system can hold: permission bits and the
// umask, symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../copy_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::copy {
namespace {

namespace fs = std::filesystem;

// The modes come from the usual creation defaults less the umask: 0666 without 022 gives 0644 for
// the file, 0777 without 022 gives 0755 for the folder. The source's 0700 plays no part.
TEST_F(CopyTest, NewFilesGetDefaultModeNotTheSources) {
  Put(src_ + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src_ + "/run.sh").c_str(), 0700), 0);
  // The umask belongs to the whole process. It is put back before the result is asserted, because
  // a failing ASSERT returns at once and would leave the mask to later tests.
  mode_t old = ::umask(022);
  auto copied = Dir(src_, dst_);
  ::umask(old);
  ASSERT_TRUE(copied) << copied.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/run.sh").c_str(), &st), 0);
  // Masking with 07777 strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(CopyTest, LinksInsideTheTreeAreReadThrough) {
  Put(src_ + "/real/file.txt", "content");
  // A relative target counts from the link's own folder, here src_.
  fs::create_symlink("real/file.txt", src_ + "/link.txt");
  // A link to a folder inside adds nothing: the folder comes at its real place.
  fs::create_directory_symlink("real", src_ + "/linked-dir");
  ASSERT_TRUE(Dir(src_, dst_));
  EXPECT_EQ(Tree(dst_), (Listing{{"link.txt", "content"}, {"real/", ""}, {"real/file.txt", "content"}}));
  EXPECT_FALSE(fs::is_symlink(dst_ + "/link.txt"));
}

TEST_F(CopyTest, RefusesLinksLeadingOutOfTheTree) {
  Put(root_ + "/secret.txt", "secret");
  // A good file that sorts ahead of the bad link, so the empty listing below also shows that a.txt
  // was not left behind.
  Put(src_ + "/a.txt", "a");
  fs::create_symlink("../secret.txt", src_ + "/b-leak.txt");
  auto copied = Dir(src_, dst_);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("failed to open " + src_ + "/b-leak.txt: open " + src_ +
                                                   "/b-leak.txt: resolves to "))
      << copied.error().message();
  EXPECT_EQ(Tree(dst_), Listing{}) << "nothing of a failed copy is put in place";
}

// Links on the destination side are replaced by what the copy brings; what
// they lead to stays untouched.
TEST_F(CopyTest, ReplacesLinksInTheDestinationInsteadOfWritingThroughThem) {
  Put(src_ + "/manifest.json", "{}\n");
  Put(src_ + "/brain/agent.brain", "agent");
  Put(src_ + "/bundle.js", "bundle");
  Put(root_ + "/precious.txt", "precious");
  ASSERT_TRUE(sys::MkdirAll(root_ + "/elsewhere"));
  ASSERT_TRUE(sys::MkdirAll(dst_));
  fs::create_symlink(root_ + "/precious.txt", dst_ + "/manifest.json");
  fs::create_directory_symlink(root_ + "/elsewhere", dst_ + "/brain");
  // A dangling link: writing through it would create root_/nowhere, which is checked below.
  fs::create_symlink(root_ + "/nowhere", dst_ + "/bundle.js");

  ASSERT_TRUE(Dir(src_, dst_));

  EXPECT_EQ(Get(root_ + "/precious.txt"), "precious");
  // Had the copy followed the brain link, agent.brain would have landed here.
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
  EXPECT_EQ(Tree(dst_), (Listing{{"brain/", ""}, {"brain/agent.brain", "agent"}, {"bundle.js", "bundle"},
                                 {"manifest.json", "{}\n"}}));
  // is_symlink looks at the entry itself; reading the content alone could not tell a link from a
  // real file.
  for (const char* rel : {"manifest.json", "brain", "bundle.js"}) EXPECT_FALSE(fs::is_symlink(dst_ + "/" + rel)) << rel;

  // The install folder itself too.
  fs::remove_all(dst_);
  fs::create_directory_symlink(root_ + "/elsewhere", dst_);
  ASSERT_TRUE(Dir(src_, dst_));
  EXPECT_FALSE(fs::is_symlink(dst_));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_EQ(Get(dst_ + "/bundle.js"), "bundle");
}

// An existing destination file keeps its mode, a new one gets the default: a.js stays 0600, while
// b.js gets 0666 without 027, which is 0640. The two results differ, so neither rule can pass for
// the other.
TEST_F(CopyTest, ReplacedFilesKeepTheirPermissionBits) {
  Put(src_ + "/a.js", "new a");
  Put(src_ + "/b.js", "new b");
  Put(dst_ + "/a.js", "old a");
  ASSERT_EQ(::chmod((dst_ + "/a.js").c_str(), 0600), 0);
  mode_t old = ::umask(027);
  auto copied = Dir(src_, dst_);
  ::umask(old);
  ASSERT_TRUE(copied) << copied.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/a.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dst_ + "/b.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Get(dst_ + "/a.js"), "new a");
}

}  // namespace
}  // namespace norvane::copy
