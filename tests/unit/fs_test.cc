#include "sys/fs.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_files.h"

namespace norvane::sys {
namespace {

TEST(JoinPath, CleansLexically) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"", "pages/index.vue", "pages/index.vue"},
      {"/p", "pages/../x.vue", "/p/x.vue"},
      {"/p/", "./a//b", "/p/a/b"},
      {"/p", "../../..", "/"},
      {"a", "../..", ".."},
      {"/p", "", "/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(BaseAndDirName, SplitLastElement) {
  EXPECT_EQ(BaseName("a/b.txt"), "b.txt");
  EXPECT_EQ(DirName("a/b.txt"), "a");
  EXPECT_EQ(DirName("b.txt"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}


namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fs_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree";
    ASSERT_TRUE(MkdirAll(tree_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names(const std::string& dir) {
    auto names = ReadDirNames(dir);
    return names ? *names : std::vector<std::string>{"<" + names.error().message() + ">"};
  }
  std::string dir_, tree_;
};

TEST_F(FsTest, OpenInsideFollowsOnlyLinksToRegularFilesInTheTree) {
  ASSERT_TRUE(test::WriteFile(tree_ + "/plain.md", "plain"));
  ASSERT_TRUE(MkdirAll(tree_ + "/sub"));
  ASSERT_TRUE(test::WriteFile(dir_ + "/secret", "outside"));
  fs::create_symlink("../plain.md", tree_ + "/sub/up.md");
  fs::create_symlink(dir_ + "/secret", tree_ + "/leak.md");
  fs::create_symlink("../secret", tree_ + "/rel-leak.md");
  fs::create_symlink("/dev/zero", tree_ + "/zero.md");
  fs::create_symlink(tree_ + "/missing", tree_ + "/dangling.md");
  ASSERT_EQ(::mkfifo((tree_ + "/pipe.md").c_str(), 0644), 0);
  fs::create_symlink("pipe.md", tree_ + "/to-pipe.md");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tree_ + "/sock.md";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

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
    EXPECT_EQ(data ? *data : data.error().message(), c.want) << c.path;
  }
  ::close(sock);
}

TEST_F(FsTest, ReadFileInsideStopsAtTheLimit) {
  ASSERT_TRUE(test::WriteFile(tree_ + "/exact", std::string(1000, 'x')));
  ASSERT_TRUE(test::WriteFile(tree_ + "/over", std::string(1001, 'x')));
  EXPECT_EQ(ReadFileInside(tree_, tree_ + "/exact", 1000)->size(), 1000u);
  auto over = ReadFileInside(tree_, tree_ + "/over", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + tree_ + "/over: larger than 1000 bytes");

  ASSERT_EQ(::truncate((tree_ + "/over").c_str(), static_cast<off_t>(kReadLimit) + 1), 0);
  over = ReadFileInside(tree_, tree_ + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + tree_ + "/over: larger than 16 MiB");
}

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
  EXPECT_EQ(Names(tree_), (std::vector<std::string>{"entry.ts", "new", "private"}));
}

TEST_F(FsTest, UncommittedWriterLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(test::WriteFile(tree_ + "/f", "old"));
  {
    auto w = AtomicWriter::Create(tree_ + "/f");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("half of the new"));
    EXPECT_EQ(*test::ReadFile(tree_ + "/f"), "old");  // readers never see a part
  }
  EXPECT_EQ(*test::ReadFile(tree_ + "/f"), "old");
  EXPECT_EQ(Names(tree_), std::vector<std::string>{"f"});

  auto in_missing = WriteFileAtomic(tree_ + "/nowhere/f", "x");
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().message(), "open " + tree_ + "/nowhere/f: no such file or directory");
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
        seen.push_back(e.rel + (e.dir ? "/" : ""));
        return {};
      },
      [](const TreeEntry& e) { return !e.rel.ends_with(".log"); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "a.txt", "b/", "b/sub/", "b/sub/c.txt", "file-link", "out-link"}));

  // Handed on, the folder outside is refused by the policy, naming the link.
  auto refused = WalkTree(tree_, "out-link", [&](const TreeEntry& e) -> Status {
    auto fd = OpenInside(tree_, e.path);
    return fd ? Status() : Unexpected(fd.error());
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "open " + tree_ + "/out-link: resolves to " + dir_ + "/outside, outside " + tree_);
}

TEST_F(FsTest, CreateUniqueFileMakesNewNamesWithTheModeAsked) {
  mode_t old = ::umask(022);
  auto first = CreateUniqueFile(tree_ + "/space-source-*.tar.gz", 0600);
  auto second = CreateUniqueFile(tree_ + "/space-source-*.tar.gz", 0644);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->path, second->path);
  const std::string name = BaseName(first->path);
  ASSERT_EQ(name.size(), std::string("space-source-123456.tar.gz").size()) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 13), 19u) << name;
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(second->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A missing folder fails with the pattern, or with the name asked for.
  auto missing = CreateUniqueFile(dir_ + "/none/x.tmp*", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none/x.tmp*: no such file or directory");
  auto shown = CreateUniqueFile(dir_ + "/none/x.tmp*", 0600, "x");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "open x: no such file or directory");
}

TEST_F(FsTest, MirrorTreeReplacesLinkedDestinationFolders) {
  ASSERT_TRUE(MkdirAll(tree_ + "/skills"));
  ASSERT_TRUE(test::WriteFile(tree_ + "/skills/a.md", "a"));
  ASSERT_TRUE(MkdirAll(dir_ + "/outside"));
  ASSERT_TRUE(MkdirAll(dir_ + "/out"));
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/out/skills");
  auto copy = [](const TreeEntry& from, const std::string& to) -> Status {
    auto data = test::ReadFile(from.path);
    if (!data) return Unexpected(data.error());
    return WriteFileAtomic(to, *data);
  };
  ASSERT_TRUE(MirrorTree(tree_, dir_ + "/out", copy));
  EXPECT_EQ(Names(dir_ + "/outside"), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_symlink(dir_ + "/out/skills"));
  EXPECT_EQ(*test::ReadFile(dir_ + "/out/skills/a.md"), "a");
}

// A small tmpfs stands in for a full disk; mounting needs root.
class FullDiskTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_ = dir_ + "/disk";
    ASSERT_TRUE(MkdirAll(disk_));
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    FsTest::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, FailedWriteKeepsTheOldFileWholeAndCleansUp) {
  const std::string old(20000, 'o');
  ASSERT_TRUE(test::WriteFile(disk_ + "/entry.ts", old));
  auto full = WriteFileAtomic(disk_ + "/entry.ts", std::string(200000, 'n'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write " + disk_ + "/entry.ts: no space left on device");
  EXPECT_EQ(*test::ReadFile(disk_ + "/entry.ts"), old);
  EXPECT_EQ(Names(disk_), std::vector<std::string>{"entry.ts"});
}

}  // namespace
}  // namespace norvane::sys
