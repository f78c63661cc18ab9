#include "copy/copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sys/fs.h"
#include "test_files.h"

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
    ASSERT_TRUE(test::WriteFile(path, data));
  }
  std::string Get(const std::string& path) {
    auto data = test::ReadFile(path);
    return data ? *data : "<" + data.error().message() + ">";
  }

  // Relative path -> content of every entry under `dir` ("" for folders,
  // whose paths end in '/'), dot files included.
  using Listing = std::map<std::string, std::string>;
  Listing Tree(const std::string& dir) {
    Listing out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = fs::relative(e.path(), dir).string();
      out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : Get(e.path().string());
    }
    return out;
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
  // A link to a folder inside adds nothing: the folder comes at its real place.
  fs::create_directory_symlink("real", src_ + "/linked-dir");
  ASSERT_TRUE(Dir(src_, dst_));
  EXPECT_EQ(Tree(dst_), (Listing{{"link.txt", "content"}, {"real/", ""}, {"real/file.txt", "content"}}));
  EXPECT_FALSE(fs::is_symlink(dst_ + "/link.txt"));
}

TEST_F(CopyTest, RefusesLinksLeadingOutOfTheTree) {
  Put(root_ + "/secret.txt", "secret");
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
  fs::create_symlink(root_ + "/nowhere", dst_ + "/bundle.js");

  ASSERT_TRUE(Dir(src_, dst_));

  EXPECT_EQ(Get(root_ + "/precious.txt"), "precious");
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
  EXPECT_EQ(Tree(dst_), (Listing{{"brain/", ""}, {"brain/agent.brain", "agent"}, {"bundle.js", "bundle"},
                                 {"manifest.json", "{}\n"}}));
  for (const char* rel : {"manifest.json", "brain", "bundle.js"}) EXPECT_FALSE(fs::is_symlink(dst_ + "/" + rel)) << rel;

  // The install folder itself too.
  fs::remove_all(dst_);
  fs::create_directory_symlink(root_ + "/elsewhere", dst_);
  ASSERT_TRUE(Dir(src_, dst_));
  EXPECT_FALSE(fs::is_symlink(dst_));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_EQ(Get(dst_ + "/bundle.js"), "bundle");
}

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

// Sizes of the temporary files a copy has written under `dir` so far, by the
// name of the file each will become.
std::map<std::string, uintmax_t> TempSizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    size_t tmp = name.rfind(".tmp");
    if (e.is_regular_file() && name.starts_with(".") && tmp != std::string::npos && tmp + 10 == name.size()) {
      out[name.substr(1, tmp - 1)] = e.file_size();
    }
  }
  return out;
}

// A copy that fails or is cancelled half-way leaves the earlier install as it
// was: no new file put in place, no temporary file left behind.
TEST_F(CopyTest, AnUnfinishedCopyLeavesTheEarlierInstallWhole) {
  const Listing earlier = {{"a.js", "old a"}, {"sub/", ""}, {"sub/c.js", "old c"}};
  static constexpr uintmax_t kBig = 64 << 20;
  struct Case {
    std::string name;
    std::function<void(CopyTest&)> arrange;
    // Whether to stop, given the temporary files written so far; empty: never.
    std::function<bool(const std::map<std::string, uintmax_t>&)> stop_when;
    std::string want;
  } cases[] = {
      {"a fifo after some files", [](CopyTest& t) { ASSERT_EQ(::mkfifo((t.src_ + "/sub/z").c_str(), 0644), 0); }, {},
       "failed to open SRC/sub/z: open SRC/sub/z: is a FIFO, not a regular file"},
      {"cancelled at once", [](CopyTest&) {}, [](const auto&) { return true; }, "interrupted"},
      {"cancelled after the first file", [](CopyTest&) {},
       [](const auto& temps) { return temps.contains("a.js") && temps.at("a.js") == 5; }, "interrupted"},
      {"cancelled inside a large file", [](CopyTest& t) { t.Put(t.src_ + "/big.js", std::string(kBig, 'x')); },
       [](const auto& temps) {
         if (!temps.contains("big.js") || temps.at("big.js") == 0) return false;
         EXPECT_LT(temps.at("big.js"), kBig) << "the copy stops inside the file";
         return true;
       },
       "interrupted"},
      {"cancelled once every file is written", [](CopyTest&) {},
       [](const auto& temps) { return temps.size() == 3 && temps.at("c.js") == 5; }, "interrupted"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    for (const auto& [rel, data] : earlier) {
      if (!rel.ends_with("/")) Put(dst_ + "/" + rel, data);
    }
    Put(src_ + "/a.js", "new a");
    Put(src_ + "/b.js", "new b");
    Put(src_ + "/sub/c.js", "new c");
    c.arrange(*this);
    Cancelled cancelled;
    if (c.stop_when) cancelled = [&] { return c.stop_when(TempSizes(dst_)); };
    auto copied = Dir(src_, dst_, cancelled);
    ASSERT_FALSE(copied) << c.name;
    std::string want = c.want;
    for (size_t at; (at = want.find("SRC")) != std::string::npos;) want.replace(at, 3, src_);
    EXPECT_EQ(copied.error().message(), want) << c.name;
    EXPECT_EQ(Tree(dst_), earlier) << c.name;
  }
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
       "failed to open SRC/pipe: open SRC/pipe: is a FIFO, not a regular file"},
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
      {"link to a folder outside",
       [](CopyTest& t) {
         ASSERT_TRUE(sys::MkdirAll(t.root_ + "/elsewhere"));
         fs::create_directory_symlink(t.root_ + "/elsewhere", t.src_ + "/linked-dir");
       },
       "failed to open SRC/linked-dir: open SRC/linked-dir: resolves to ROOT/elsewhere, outside SRC"},
      {"missing source", [](CopyTest& t) { fs::remove_all(t.src_); },
       "stat SRC: no such file or directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    ASSERT_TRUE(sys::MkdirAll(src_));
    c.arrange(*this);
    auto copied = Dir(src_, dst_);
    ASSERT_FALSE(copied) << c.name;
    std::string want = c.want;
    for (auto [from, to] : {std::pair{std::string("SRC"), src_}, std::pair{std::string("DST"), dst_},
                            std::pair{std::string("ROOT"), root_}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(copied.error().message(), want) << c.name;
  }
}

TEST(InstallDir, ChecksTheIdAndJoinsTheSpacesFolder) {
  const std::string home = "/home/someone";
  auto ok = InstallDir("my-space", home);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/home/someone/.norvane/spaces/my-space");
  EXPECT_EQ(*SpacesDir(home), "/home/someone/.norvane/spaces");
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "/abs", "../up"}) {
    auto refused = InstallDir(bad, home);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "Invalid space id \"" + bad + "\": it must be a single folder name");
  }
  for (std::string good : {"a", "my-space-2", "...", ".hidden", "caf\u00e9", "a b"}) EXPECT_TRUE(CheckID(good)) << good;
  struct {
    std::string id, shown;
  } controls[] = {
      {std::string("a\0", 2), "a\\u0000"}, {"\x1b[2J", "\\u001b[2J"}, {"tab\there", "tab\\there"},
      {"a\nb\r", "a\\nb\\r"},               {"del\x7f", "del\\u007f"},   {"csi\u009b", "csi\\u009b"},
      {"../\x01", "../\\u0001"},
  };
  for (const auto& [id, shown] : controls) {
    auto refused = InstallDir(id, home);
    ASSERT_FALSE(refused) << shown;
    EXPECT_EQ(refused.error().message(), "Invalid space id \"" + shown + "\": it must not contain control characters");
  }
}

TEST_F(CopyTest, InstallLockExcludesASecondHolderUntilReleased) {
  const std::string install = root_ + "/spaces/my-space";
  int waits = 0;
  auto count_wait = [&] { ++waits; };
  {
    auto first = InstallLock::Acquire(install, count_wait);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(fs::exists(root_ + "/spaces/.my-space.lock"));
    EXPECT_FALSE(fs::exists(install)) << "the lock does not make the install folder";

    // A second holder, in this process too, waits; told once, and cancellable.
    int asked = 0;
    auto second = InstallLock::Acquire(install, count_wait, [&] { return ++asked == 3; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "interrupted");
    EXPECT_EQ(waits, 1);

    // Another space's lock is free.
    EXPECT_TRUE(InstallLock::Acquire(root_ + "/spaces/other", count_wait));
    EXPECT_EQ(waits, 1);

    // A waiting holder proceeds once the first lets go.
    std::jthread release([lock = std::move(*first)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      InstallLock gone = std::move(lock);
    });
    auto third = InstallLock::Acquire(install, count_wait);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(waits, 2);
  }
  EXPECT_TRUE(InstallLock::Acquire(install, count_wait));
  EXPECT_EQ(waits, 2);

  // A link planted as the lock file is neither followed nor created through.
  fs::remove(root_ + "/spaces/.my-space.lock");
  fs::create_symlink(root_ + "/made-through-link", root_ + "/spaces/.my-space.lock");
  auto refused = InstallLock::Acquire(install, count_wait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not lock " + install + ": open " + root_ +
                                           "/spaces/.my-space.lock: too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(root_ + "/made-through-link"));
}

}  // namespace
}  // namespace norvane::copy
