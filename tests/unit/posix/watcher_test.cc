// Watcher cases that only Linux can hold: the inotify descriptor itself and
// the kernel's notification queue running over.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../watcher_test.h"
#include "sys/fs.h"
#include "sys/notifier.h"
#include "watcher/debounce.h"

namespace norvane::watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = Debouncer::Clock;
using sys::FileOp;

// The descriptors of this process that are inotify instances.
std::vector<int> InotifyFds() {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

TEST_F(WatcherTest, AFailingReadIsReportedAndRaisesFailed) {
  ASSERT_TRUE(w_->Add(dir_));
  std::vector<int> fds = InotifyFds();
  ASSERT_EQ(fds.size(), 1u) << "the watcher's own notifier only";
  // The notifier's descriptor now names a folder, which reads with an error;
  // the write wakes a read that was already waiting on the old one.
  int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_GE(::dup2(folder, fds[0]), 0);
  ::close(folder);
  Write(Path("wake"), "x");

  std::stop_token failed = w_->Failed();
  const auto deadline = Clock::now() + kPatience;
  while (!failed.stop_requested() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(failed.stop_requested()) << "a failing read raises Failed";
  std::optional<base::Error> error = w_->Errors().TryPop();
  ASSERT_TRUE(error) << "the error is queued before Failed is raised";
  EXPECT_NE(error->message().find("read inotify"), std::string::npos) << error->message();
}

// ---------------------------------------------------------------------------
// The notifier's overflow: the kernel drops notifications once its queue is
// full, so every watched path is reported again.

TEST(Notifier, OverflowReportsEveryWatchedPathAgain) {
  std::string tmpl = (fs::temp_directory_path() / "notifier_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(sys::MkdirAll(dir + "/sub"));
  auto n = sys::Notifier::New();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->Add(dir));
  ASSERT_TRUE((*n)->Follow(dir + "/sub/space.manifest.json"));

  // Alternating names, since the kernel merges a notification into an
  // identical unread one before it.
  int a = ::open((dir + "/a").c_str(), O_WRONLY | O_CREAT, 0644);
  int b = ::open((dir + "/b").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);

  bool overflow = false;
  std::set<std::string> rescanned;
  std::stop_source stop;
  for (int reads = 0; reads < 1000 && !overflow; ++reads) {
    auto batch = (*n)->Read(stop.get_token());
    ASSERT_TRUE(batch) << batch.error().message();
    overflow = batch->overflow;
    if (overflow) {
      for (const auto& note : batch->notes) {
        if (note.op == FileOp::kWrite) rescanned.insert(note.path);
      }
    }
  }
  EXPECT_TRUE(overflow);
  EXPECT_TRUE(rescanned.count(dir) == 1 && rescanned.count(dir + "/sub/space.manifest.json") == 1)
      << "rescan notes: " << rescanned.size();

  // After the stop, Read returns what is left, then says it has stopped.
  stop.request_stop();
  for (int reads = 0;; ++reads) {
    ASSERT_LT(reads, 1000);
    auto batch = (*n)->Read(stop.get_token());
    ASSERT_TRUE(batch);
    if (batch->stopped) break;
  }
  EXPECT_TRUE((*n)->Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvane::watcher
