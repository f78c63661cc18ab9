#include "copy/copy.h"

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "copy_test.h"
#include "sys/fs.h"
#include "test_files.h"

namespace norvane::copy {
namespace {

namespace fs = std::filesystem;

// The copy merges into the destination: a file found only there survives, and one found on both
// sides gets the new content.
TEST_F(CopyTest, CopiesTreeWithEmptyFoldersAndKeepsOtherFiles) {
  Put(src_ + "/space-x.iife.js", "bundle");
  Put(src_ + "/brain/agent.brain", std::string(300000, 'b'));
  Put(src_ + "/a/b/deep.txt", "deep");
  // No file lies below this folder, so it reaches the destination only if folders are copied for
  // their own sake.
  ASSERT_TRUE(sys::MkdirAll(src_ + "/empty/inner"));
  Put(dst_ + "/old-only.txt", "left from an earlier install");
  // Longer than the new content, so a copy that wrote over it without truncating would leave old
  // text after "bundle".
  Put(dst_ + "/space-x.iife.js", "a much longer bundle from before");

  ASSERT_TRUE(Dir(src_, dst_));

  EXPECT_EQ(Get(dst_ + "/space-x.iife.js"), "bundle");
  EXPECT_EQ(Get(dst_ + "/brain/agent.brain"), std::string(300000, 'b'));
  EXPECT_EQ(Get(dst_ + "/a/b/deep.txt"), "deep");
  EXPECT_TRUE(sys::IsDir(dst_ + "/empty/inner"));
  EXPECT_EQ(Get(dst_ + "/old-only.txt"), "left from an earlier install");
}

// Sizes of the temporary files a copy has written under `dir` so far, by the
// name of the file each will become. Read while the copy runs: a file that
// goes meanwhile is left out.
std::map<std::string, uintmax_t> TempSizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    size_t tmp = name.rfind(".tmp");
    if (name.starts_with(".") && tmp != std::string::npos && tmp + 10 == name.size()) {
      std::error_code size_ec;
      const uintmax_t size = fs::file_size(it->path(), size_ec);
      if (!size_ec) out[name.substr(1, tmp - 1)] = size;
    }
  }
  return out;
}

// A copy that fails or is cancelled half-way leaves the earlier install as it
// was: no new file put in place, no temporary file left behind. The stop is
// raised from another thread, as an interruption is, once the temporary
// files show that the copy has got that far; it lands while a large file is
// being copied, so that the copy cannot finish first.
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
#ifndef _WIN32
      {"a fifo after some files", [](CopyTest& t) { ASSERT_EQ(::mkfifo((t.src_ + "/sub/z").c_str(), 0644), 0); }, {},
       "failed to open SRC/sub/z: open SRC/sub/z: is a FIFO, not a regular file"},
#endif
      {"cancelled at once", [](CopyTest&) {}, [](const auto&) { return true; }, "interrupted"},
      {"cancelled after the first file", [](CopyTest& t) { t.Put(t.src_ + "/b.js", std::string(kBig, 'b')); },
       [](const auto& temps) { return temps.contains("a.js") && temps.at("a.js") == 5 && temps.contains("b.js"); },
       "interrupted"},
      {"cancelled inside a large file", [](CopyTest& t) { t.Put(t.src_ + "/big.js", std::string(kBig, 'x')); },
       [](const auto& temps) { return temps.contains("big.js") && temps.at("big.js") > 0; }, "interrupted"},
      {"cancelled once every other file is written",
       [](CopyTest& t) { t.Put(t.src_ + "/sub/c.js", std::string(kBig, 'c')); },
       [](const auto& temps) {
         return temps.size() == 3 && temps.at("a.js") == 5 && temps.at("b.js") == 5 && temps.at("c.js") > 0;
       },
       "interrupted"},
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
    std::stop_source stop;
    std::jthread watch;
    if (c.stop_when && c.stop_when(TempSizes(dst_))) {
      stop.request_stop();
    } else if (c.stop_when) {
      watch = std::jthread([&](std::stop_token done) {
        while (!done.stop_requested() && !c.stop_when(TempSizes(dst_))) std::this_thread::yield();
        stop.request_stop();
      });
    }
    auto copied = Dir(src_, dst_, stop.get_token());
    watch = {};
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
#ifndef _WIN32
      {"dangling link",
       [](CopyTest& t) { fs::create_symlink("nowhere", t.src_ + "/gone"); },
       "failed to open SRC/gone: open SRC/gone: no such file or directory"},
      {"fifo",
       [](CopyTest& t) { ASSERT_EQ(::mkfifo((t.src_ + "/pipe").c_str(), 0644), 0); },
       "failed to open SRC/pipe: open SRC/pipe: is a FIFO, not a regular file"},
#endif
      {"folder where a file goes",
       [](CopyTest& t) {
         t.Put(t.src_ + "/x.js", "x");
         ASSERT_TRUE(sys::MkdirAll(t.dst_ + "/x.js"));
       },
       "failed to create DST/x.js: open DST/x.js: is a directory"},
      {"file where a folder goes",
       [](CopyTest& t) {
         // The same name is a folder in the source and a plain file in the destination, so the
         // failure comes from making the folder, before a.brain can be placed.
         t.Put(t.src_ + "/brain/a.brain", "x");
         t.Put(t.dst_ + "/brain", "not a folder");
       },
       "mkdir DST/brain: not a directory"},
#ifndef _WIN32
      {"link to a folder outside",
       [](CopyTest& t) {
         // The target exists, so the refusal is about where the link leads and not about a
         // dangling link.
         ASSERT_TRUE(sys::MkdirAll(t.root_ + "/elsewhere"));
         fs::create_directory_symlink(t.root_ + "/elsewhere", t.src_ + "/linked-dir");
       },
       "failed to open SRC/linked-dir: open SRC/linked-dir: resolves to ROOT/elsewhere, outside SRC"},
#endif
      {"missing source", [](CopyTest& t) { fs::remove_all(t.src_); },
       "stat SRC: no such file or directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    // The wipe also took the source folder made by SetUp. The "missing source" case removes it
    // once more in its arrange step.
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

// An id must be one folder name. Both kinds of slash are refused on every platform, as are "." and
// "..", while "..." counts as an ordinary name.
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
  // The NUL case passes its length, as the string would otherwise end at "a". U+009B takes two
  // bytes in UTF-8, so looking for single bytes below 0x20 would miss it. The last id also breaks
  // the folder name rule, but the control character is what gets reported.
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
    std::stop_source stop;
    auto second = InstallLock::Acquire(
        install,
        [&] {
          count_wait();
          stop.request_stop();
        },
        stop.get_token());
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

#ifndef _WIN32
  // A link planted as the lock file is neither followed nor created through.
  fs::remove(root_ + "/spaces/.my-space.lock");
  fs::create_symlink(root_ + "/made-through-link", root_ + "/spaces/.my-space.lock");
  auto refused = InstallLock::Acquire(install, count_wait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not lock " + install + ": open " + root_ +
                                           "/spaces/.my-space.lock: too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(root_ + "/made-through-link"));
#endif
}

}  // namespace
}  // namespace norvane::copy
