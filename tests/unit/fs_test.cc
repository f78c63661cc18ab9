#include "sys/fs.h"

#ifndef _WIN32
#include <sys/stat.h>  // umask
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "fs_test.h"
#include "test_files.h"

namespace norvane::sys {
namespace {

// Each ".." takes away the element before it. At the root it has nothing left to take, so "/p"
// with "../../.." gives "/", while a relative path keeps the surplus: "a" with "../.." gives "..".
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

TEST(ShownPath, WholeUpToTheSystemsLimitThenItsEndsAroundAnEllipsis) {
  const std::string longest(kLongestPath, 'a');
  EXPECT_EQ(ShownPath(longest), longest);
  // Characters, not bytes: no "é" is cut in two.
  const std::string path = "/" + std::string(kLongestPath, 'x') + "é/é" + std::string(59, 'z');
  EXPECT_EQ(ShownPath(path), "/" + std::string(59, 'x') + "…é" + std::string(59, 'z'));
  EXPECT_EQ(ShownPath("é" + std::string(kLongestPath, 'y')), "é" + std::string(59, 'y') + "…" + std::string(60, 'y'));
}

TEST(WrapPath, ALongPathTheCauseNamesAppearsOnce) {
  const std::string path = "/" + std::string(5000, 'd');
  const Error cause = PathError("mkdir", path, ENAMETOOLONG);
  EXPECT_EQ(cause.message().find(std::string(100, 'd')), std::string::npos) << cause.message();
  EXPECT_EQ(WrapPath(cause, "failed to create directory", path).message(),
            "failed to create directory: " + cause.message());
  const Error parent = PathError("mkdir", "/p", EACCES);
  EXPECT_EQ(WrapPath(parent, "failed to create directory", "/p/a").message(),
            "failed to create directory /p/a: " + parent.message());
}

TEST(AbsolutePath, RelativeAgainstTheBaseAbsoluteAsItIs) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"/w", "p", "/w/p"},
      {"/w/x", "../p/", "/w/p"},
      {"/w", ".", "/w"},
      {"/w", "/abs//p/.", "/abs/p"},
      {"/", "..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(AbsolutePath(c.base, c.path), c.want) << c.base << " + " << c.path;
  EXPECT_TRUE(IsAbsPath("/"));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));
#ifdef _WIN32
  EXPECT_TRUE(IsAbsPath("C:\\x"));
  EXPECT_TRUE(IsAbsPath("//server/share"));
  // A drive letter with no slash after it means a path relative to that drive's current folder.
  EXPECT_FALSE(IsAbsPath("C:x"));
#endif
}

TEST(BaseAndDirName, SplitLastElement) {
  EXPECT_EQ(BaseName("a/b.txt"), "b.txt");
  EXPECT_EQ(DirName("a/b.txt"), "a");
  EXPECT_EQ(DirName("b.txt"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}


namespace fs = std::filesystem;

TEST_F(FsTest, ReadFileInsideStopsAtTheLimit) {
  ASSERT_TRUE(test::WriteFile(tree_ + "/exact", std::string(1000, 'x')));
  ASSERT_TRUE(test::WriteFile(tree_ + "/over", std::string(1001, 'x')));
  EXPECT_EQ(ReadFileInside(tree_, tree_ + "/exact", 1000)->size(), 1000u);
  auto over = ReadFileInside(tree_, tree_ + "/over", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + tree_ + "/over: larger than 1000 bytes");

  // Growing the file by one byte past kReadLimit tests the default limit without writing the data
  // out here.
  fs::resize_file(test::FsPath(tree_ + "/over"), kReadLimit + 1);
  over = ReadFileInside(tree_, tree_ + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + tree_ + "/over: larger than 16 MiB");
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
  // The whole folder is listed, so a temporary file left beside f would show as a second name.
  EXPECT_EQ(Names(tree_), std::vector<std::string>{"f"});

  auto in_missing = WriteFileAtomic(tree_ + "/nowhere/f", "x");
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().message(), "open " + tree_ + "/nowhere/f: no such file or directory");
}

// A file's time comes in whole seconds and in nanoseconds, both from the
// same reading; an unsynced replacement is as whole as a synced one.
TEST_F(FsTest, StatInfoGivesTheTimeToTheNanosecondAndUnsyncedWritesReplaceWhole) {
  for (Sync sync : {Sync::kYes, Sync::kNo}) {
    ASSERT_TRUE(WriteFileAtomic(tree_ + "/f", sync == Sync::kYes ? "synced" : "unsynced", 0644, sync));
    EXPECT_EQ(*test::ReadFile(tree_ + "/f"), sync == Sync::kYes ? "synced" : "unsynced");
    EXPECT_EQ(Names(tree_), std::vector<std::string>{"f"}) << "no temporary file left";
  }
  // The time of the write itself: a time set through the standard library
  // would not do, since some set it in whole seconds.
  auto info = StatInfo(tree_ + "/f");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mtime, info->mtime_ns / 1'000'000'000);
  const auto got = fs::last_write_time(test::FsPath(tree_ + "/f"));
  // The same instant as the standard library reads it, whatever its epoch.
  const auto ns_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(fs::file_time_type::clock::now() - got).count();
  EXPECT_NEAR(static_cast<double>(info->mtime_ns), static_cast<double>(ns_now - age), 2e9);
  EXPECT_NE(info->mtime_ns % 1'000'000'000, 0) << "finer than whole seconds";
}

// A raised stop is looked at between chunks of 8 MiB: the copy of a large
// file ends inside it, with "interrupted", instead of running to its end.
TEST_F(FsTest, CopyDataStopsInsideALargeFileOnceStopped) {
  constexpr size_t kSize = (24 << 20) + 5;
  ASSERT_TRUE(test::WriteFile(tree_ + "/big", std::string(kSize, 'x')));
  auto in = OpenRegular(tree_ + "/big");
  auto out = CreateUniqueFile(tree_ + "/copy-*", 0644);
  ASSERT_TRUE(in && out);
  std::stop_source raised;
  raised.request_stop();
  Status stopped = CopyData(*in, out->fd, raised.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "interrupted");
  out->fd = Fd();
  const auto copied = fs::file_size(test::FsPath(out->path));
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, kSize) << "the copy stops inside the file";
}

TEST_F(FsTest, CreateUniqueFileMakesNewNamesWithTheModeAsked) {
#ifndef _WIN32
  // The umask takes bits out of the mode of a new file, so it is fixed for both calls and restored
  // before an assertion can leave the test. 022 clears no bit of 0600 or 0644.
  mode_t old = ::umask(022);
#endif
  auto first = CreateUniqueFile(tree_ + "/space-source-*.tar.gz", 0600);
  auto second = CreateUniqueFile(tree_ + "/space-source-*.tar.gz", 0644);
#ifndef _WIN32
  ::umask(old);
#endif
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->path, second->path);
  const std::string name = BaseName(first->path);
  ASSERT_EQ(name.size(), std::string("space-source-123456.tar.gz").size()) << name;
  // "space-source-" has 13 characters, so a first non-digit at 19 means that exactly six digits
  // replaced the star.
  EXPECT_EQ(name.find_first_not_of("0123456789", 13), 19u) << name;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(second->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif

  // A missing folder fails with the pattern, or with the name asked for.
  auto missing = CreateUniqueFile(dir_ + "/none/x.tmp*", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none/x.tmp*: no such file or directory");
  auto shown = CreateUniqueFile(dir_ + "/none/x.tmp*", 0600, "x");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "open x: no such file or directory");
}


}  // namespace
}  // namespace norvane::sys
