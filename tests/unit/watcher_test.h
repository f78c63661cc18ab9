// What the watcher tests on real files share: a watcher over a temporary
// folder, the ways editors save, and events as text for failure messages.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sys/fs.h"
#include "sys/notifier.h"
#include "sys/remove.h"
#include "test_files.h"
#include "watcher/watcher.h"

namespace norvane::watcher {

inline constexpr std::chrono::milliseconds kDebounce(300);
inline constexpr std::chrono::milliseconds kPatience(10000);  // longest wait for an expected event
inline constexpr std::chrono::milliseconds kQuiet(800);       // how long "no further event" is watched for

class WatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = test::MakeTempDir("watcher_test");
    ASSERT_FALSE(dir_.empty());
    auto w = Watcher::New(kDebounce);
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
  }
  void TearDown() override {
    w_.reset();
    std::filesystem::remove_all(test::FsPath(dir_));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes with separate open, write and close calls, as an editor does.
  void Write(const std::string& path, std::string_view data) { ASSERT_TRUE(test::WriteFile(path, data)); }

  // A save that writes a new file and renames it over the old one.
  void SaveByRename(const std::string& path, std::string_view data) {
    std::string tmp = sys::DirName(path) + "/." + sys::BaseName(path) + ".tmp";
    Write(tmp, data);
    ASSERT_TRUE(sys::Rename(tmp, path));
  }

  // A save that first moves the old file to a backup, then writes anew.
  void SaveWithBackup(const std::string& path, std::string_view data) {
    std::string backup = path + "~";
    ASSERT_TRUE(sys::Rename(path, backup));
    Write(path, data);
    ASSERT_TRUE(sys::RemoveFile(backup));
  }

  std::optional<Event> Next(std::chrono::milliseconds timeout = kPatience) { return w_->Events().PopFor(timeout); }

  // Every event that arrives within `quiet`.
  std::vector<Event> Drain(std::chrono::milliseconds quiet = kQuiet) {
    std::vector<Event> got;
    while (auto e = Next(quiet)) got.push_back(*e);
    return got;
  }

  std::string dir_;
  std::unique_ptr<Watcher> w_;
};

// An operation set as text for failure messages: "CREATE|WRITE", "" for none.
inline std::string OpText(sys::FileOp set) {
  static constexpr std::pair<sys::FileOp, const char*> kNames[] = {
      {sys::FileOp::kCreate, "CREATE"}, {sys::FileOp::kWrite, "WRITE"}, {sys::FileOp::kRemove, "REMOVE"},
      {sys::FileOp::kRename, "RENAME"}, {sys::FileOp::kChmod, "CHMOD"},
  };
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if (!sys::Has(set, flag)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

inline std::string Describe(const std::vector<Event>& events) {
  std::string text;
  for (const Event& e : events) text += e.Path + " " + OpText(e.Op) + "\n";
  return text;
}

}  // namespace norvane::watcher
