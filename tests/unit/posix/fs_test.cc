// File system cases that only a POSIX system can hold: symbolic links,
// FIFOs, sockets and devices under the link policy, permission bits under
// the umask, and a full disk made of a small tmpfs.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../fs_test.h"
#include "../test_files.h"
#include "sys/fs.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;

// Where a path resolves is judged before what kind of file it is. /dev/zero reached from tree_ is
// reported as outside, and only with /dev as the root is it refused for being a device.
TEST_F(FsTest, OpenInsideFollowsOnlyLinksToRegularFilesInTheTree) {
  ASSERT_TRUE(test::WriteFile(tree_ + "/plain.md", "plain"));
  ASSERT_TRUE(MkdirAll(tree_ + "/sub"));
  ASSERT_TRUE(test::WriteFile(dir_ + "/secret", "outside"));
  // Going up is fine as long as the end stays inside: from tree_/sub this leads to tree_/plain.md.
  fs::create_symlink("../plain.md", tree_ + "/sub/up.md");
  fs::create_symlink(dir_ + "/secret", tree_ + "/leak.md");
  fs::create_symlink("../secret", tree_ + "/rel-leak.md");
  fs::create_symlink("/dev/zero", tree_ + "/zero.md");
  // The target would lie inside the tree but does not exist, so the error is the plain "no such
  // file" and not the one for leaving the tree.
  fs::create_symlink(tree_ + "/missing", tree_ + "/dangling.md");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
  // the read has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((tree_ + "/pipe.md").c_str(), 0644), 0);
  fs::create_symlink("pipe.md", tree_ + "/to-pipe.md");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tree_ + "/sock.md";
  // sun_path is a short fixed array. The strict comparison leaves room for the closing zero, which
  // comes from the zeroed addr because copy() writes none.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  // Binding is what creates the socket's entry in the tree; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // As a C string this path would end at the zero byte and name plain.md, so it must be refused
  // rather than silently cut short. The byte is appended as a std::string because a literal would
  // be cut at it.
  const std::string nul_path = tree_ + "/plain.md" + std::string(1, '\0') + "x";
  struct Case {
    std::string root, path, want;  // want: the content, or the error message
  } cases[] = {
      {tree_, tree_ + "/plain.md", "plain"},
      {tree_, tree_ + "/sub/up.md", "plain"},
      {tree_, tree_ + "/leak.md", "open " + tree_ + "/leak.md: resolves to " + dir_ + "/secret, outside " + tree_},
      {tree_, tree_ + "/rel-leak.md", "open " + tree_ + "/rel-leak.md: resolves to " + dir_ + "/secret, outside " + tree_},
      {tree_, tree_ + "/zero.md", "open " + tree_ + "/zero.md: resolves to /dev/zero, outside " + tree_},
      {"/dev", "/dev/zero", "open /dev/zero: is a device, not a regular file"},
      {tree_, tree_ + "/pipe.md", "open " + tree_ + "/pipe.md: is a FIFO, not a regular file"},
      {tree_, tree_ + "/to-pipe.md", "open " + tree_ + "/to-pipe.md: is a FIFO, not a regular file"},
      {tree_, sock_path, "open " + sock_path + ": is a socket, not a regular file"},
      {tree_, tree_ + "/sub", "read " + tree_ + "/sub: is a directory"},
      {tree_, tree_ + "/dangling.md", "open " + tree_ + "/dangling.md: no such file or directory"},
      {tree_, tree_ + "/../secret", "open " + tree_ + "/../secret: resolves to " + dir_ + "/secret, outside " + tree_},
      {tree_, nul_path, "open " + nul_path + ": invalid argument"},
  };
  for (const Case& c : cases) {
    auto data = ReadFileInside(c.root, c.path);
    // Content and error message share one column, so a case that wrongly succeeds shows what it
    // read.
    EXPECT_EQ(data ? *data : data.error().message(), c.want) << c.path;
  }
  ::close(sock);
}

// The mode argument counts only for a file that does not exist yet, and then less the umask: 0666
// without 022 gives 0644. The existing private file keeps 0600 although 0644 is passed.
TEST_F(FsTest, AtomicWriteReplacesLinksAndKeepsModes) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(tree_ + "/new", "fresh", 0666));
  ASSERT_TRUE(test::WriteFile(tree_ + "/private", "old"));
  ASSERT_EQ(::chmod((tree_ + "/private").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(tree_ + "/private", "new", 0644));
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat((tree_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((tree_ + "/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*test::ReadFile(tree_ + "/private"), "new");

  // A link at the destination is replaced; its target outside is untouched.
  ASSERT_TRUE(test::WriteFile(dir_ + "/victim", "keep me"));
  fs::create_symlink(dir_ + "/victim", tree_ + "/entry.ts");
  ASSERT_TRUE(WriteFileAtomic(tree_ + "/entry.ts", "generated"));
  EXPECT_EQ(*test::ReadFile(dir_ + "/victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(tree_ + "/entry.ts"));
  EXPECT_EQ(*test::ReadFile(tree_ + "/entry.ts"), "generated");
  // The full listing also shows that no temporary file stays behind.
  EXPECT_EQ(Names(tree_), (std::vector<std::string>{"entry.ts", "new", "private"}));
}

// The one tree walk: byte order, each folder before its content, the filter
// asked first, links never followed into folders, every other link handed on
// for OpenInside to judge.
TEST_F(FsTest, WalkTreeKeepsTheLinkPolicyForFolders) {
  ASSERT_TRUE(MkdirAll(tree_ + "/b/sub"));
  ASSERT_TRUE(MkdirAll(dir_ + "/outside"));
  ASSERT_TRUE(test::WriteFile(tree_ + "/a.txt", "a"));
  ASSERT_TRUE(test::WriteFile(tree_ + "/b/sub/c.txt", "c"));
  ASSERT_TRUE(test::WriteFile(tree_ + "/b/skip.log", "skip"));
  fs::create_directory_symlink("b/sub", tree_ + "/in-link");              // a folder inside: passed over
  fs::create_directory_symlink(dir_ + "/outside", tree_ + "/out-link");  // a folder outside: handed on
  fs::create_symlink("a.txt", tree_ + "/file-link");
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkTree(
      tree_, "",
      [&](const TreeEntry& e) -> Status {
        // The starting folder has an empty rel, so it is recorded as "/".
        seen.push_back(e.rel + (e.dir ? "/" : ""));
        return {};
      },
      [](const TreeEntry& e) { return !e.rel.ends_with(".log"); }));
  // in-link would sort between file-link and out-link but is absent, as its folder is already
  // visited as b/sub. skip.log is missing because the filter turned it down.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "a.txt", "b/", "b/sub/", "b/sub/c.txt", "file-link", "out-link"}));

  // Handed on, the folder outside is refused by the policy, naming the link.
  auto refused = WalkTree(tree_, "out-link", [&](const TreeEntry& e) -> Status {
    // An error returned by the callback comes back as the result of WalkTree, with its message
    // unchanged.
    auto fd = OpenInside(tree_, e.path);
    return fd ? Status() : Unexpected(fd.error());
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "open " + tree_ + "/out-link: resolves to " + dir_ + "/outside, outside " + tree_);
}

TEST_F(FsTest, MirrorTreeReplacesLinkedDestinationFolders) {
  ASSERT_TRUE(MkdirAll(tree_ + "/skills"));
  ASSERT_TRUE(test::WriteFile(tree_ + "/skills/a.md", "a"));
  ASSERT_TRUE(MkdirAll(dir_ + "/outside"));
  ASSERT_TRUE(MkdirAll(dir_ + "/out"));
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/out/skills");
  // Every entry is read as a file here, so the callback relies on MirrorTree to deal with folders
  // itself.
  auto copy = [](const TreeEntry& from, const std::string& to) -> Status {
    auto data = test::ReadFile(from.path);
    if (!data) return Unexpected(data.error());
    return WriteFileAtomic(to, *data);
  };
  ASSERT_TRUE(MirrorTree(tree_, dir_ + "/out", copy));
  // Reading out/skills/a.md would also succeed through the old link, so the empty outside folder
  // is what shows that nothing was written there.
  EXPECT_EQ(Names(dir_ + "/outside"), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_symlink(dir_ + "/out/skills"));
  EXPECT_EQ(*test::ReadFile(dir_ + "/out/skills/a.md"), "a");
}

// A small tmpfs stands in for a full disk; mounting needs root.
class FullDiskTest : public FsTest {
 protected:
  // A skip leaves SetUp at once and the test body does not run, but TearDown still does.
  void SetUp() override {
    FsTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_ = dir_ + "/disk";
    ASSERT_TRUE(MkdirAll(disk_));
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Set only after a successful mount, so that TearDown never tries to unmount a plain folder.
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounting comes before the base class's teardown because disk_ lies under dir_, and a
    // folder cannot be removed while something is mounted on it. MNT_DETACH takes the mount out of
    // the tree even if it is still busy.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    FsTest::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, FailedWriteKeepsTheOldFileWholeAndCleansUp) {
  // The sizes are chosen around the 64k disk, 65536 bytes: the old 20000 bytes fit, while the new
  // 200000 cannot fit even on an empty one.
  const std::string old(20000, 'o');
  ASSERT_TRUE(test::WriteFile(disk_ + "/entry.ts", old));
  auto full = WriteFileAtomic(disk_ + "/entry.ts", std::string(200000, 'n'));
  ASSERT_FALSE(full);
  // The message names the destination the caller asked for, not a temporary file.
  EXPECT_EQ(full.error().message(), "write " + disk_ + "/entry.ts: no space left on device");
  // Truncating the old file before writing would have lost this content.
  EXPECT_EQ(*test::ReadFile(disk_ + "/entry.ts"), old);
  EXPECT_EQ(Names(disk_), std::vector<std::string>{"entry.ts"});
}

}  // namespace
}  // namespace norvane::sys
