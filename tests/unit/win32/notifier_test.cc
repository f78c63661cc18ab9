// The notifier on Windows: folder reads through ReadDirectoryChangesW.
#include "sys/notifier.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
// Upper limit for a wait in these tests. A wait ends as soon as its condition holds, so only a
// failing one spends the full ten seconds.
constexpr auto kPatience = std::chrono::seconds(10);

// A fresh folder under the temporary folder, in the tool's path form,
// removed at the end.
class TempFolder {
 public:
  TempFolder() {
    static int seq = 0;
    // The process id keeps parallel test processes apart and the counter keeps folders of one
    // process apart: process 4242 gets win_notifier_4242_1, then win_notifier_4242_2.
    path_ = fs::temp_directory_path() / ("win_notifier_" + std::to_string(::GetCurrentProcessId()) + "_" +
                                         std::to_string(++seq));
    // Process ids are used again, so a folder of this name may be left from an earlier run; its
    // entries must not mix with the new ones.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, which matters in a
    // destructor.
    fs::remove_all(path_, ignored);
  }
  // The folder, or an entry of it, as the tool writes paths ("C:/x/y").
  std::string Path(const std::string& name = "") const {
    // Joining an empty name would end the path in a separator, so the folder itself is taken
    // without a join. generic_string turns backslashes into the slashes that the expected paths
    // use.
    std::string p = (name.empty() ? path_ : path_ / name).generic_string();
    return p;
  }
  fs::path Native(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void Write(const fs::path& path, const std::string& text) {
  // Truncating an existing file keeps its directory entry, so a second Write to the same name is a
  // change and not a creation. The stream closes on return, so the text is handed to the system
  // before the test starts waiting.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads the notifier on a thread of its own and collects what it reports.
class Collector {
 public:
  explicit Collector(Notifier& n)
      : thread_([this, &n](std::stop_token stop) {
          for (;;) {
            auto batch = n.Read(stop);
            // Taken only after Read has returned; holding it during a blocking Read would shut out
            // WaitFor, Notes and Describe.
            std::lock_guard lock(mu_);
            if (!batch) {
              error_ = batch.error().message();
              break;
            }
            // Stored before the stop is looked at, so notes that come in the same batch as the
            // stop are kept.
            for (const Notification& note : batch->notes) notes_.push_back(note);
            if (batch->stopped) {
              stopped_ = true;
              break;
            }
            changed_.notify_all();
          }
          // Both breaks skip the call inside the loop. Without this one a waiting test would
          // notice a Read error only at its deadline.
          changed_.notify_all();
        }) {}

  // Waits until a notification for `path` with every flag of `op` came.
  bool WaitFor(const std::string& path, FileOp op) {
    std::unique_lock lock(mu_);
    // The predicate is also true on an error, so that the wait ends early; the check behind it
    // then turns that into false. Notes are never removed, so one that arrived during an earlier
    // wait still counts.
    return changed_.wait_until(lock, steady_clock::now() + kPatience, [&] {
      for (const Notification& note : notes_) {
        if (note.path == path && Has(note.op, op)) return true;
      }
      return !error_.empty();
    }) && error_.empty();
  }

  std::vector<Notification> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

  // Stops the reader and waits for it; true when Read reported the stop.
  bool Stop() {
    thread_.request_stop();
    // After the join nothing else writes stopped_, so it can be read without the lock.
    thread_.join();
    return stopped_;
  }

  std::string Describe() {
    std::lock_guard lock(mu_);
    std::string text = error_;
    for (const Notification& note : notes_) text += "\n" + note.path + " " + std::to_string(static_cast<int>(note.op));
    return text;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Notification> notes_;
  std::string error_;
  bool stopped_ = false;
  // Declared last on purpose: the thread starts when the members it uses exist, and on destruction
  // it is stopped and joined before they go.
  std::jthread thread_;
};

TEST(WinNotifier, SeesCreateWriteRenameRemoveInAFolder) {
  TempFolder dir;
  auto n = Notifier::New();
  ASSERT_TRUE(n) << n.error().message();
  // The watch is in place before the first write, so the creation of a.txt cannot slip past it.
  ASSERT_TRUE((*n)->Add(dir.Path()));
  Collector seen(**n);

  Write(dir.Native("a.txt"), "one");
  EXPECT_TRUE(seen.WaitFor(dir.Path("a.txt"), FileOp::kCreate)) << seen.Describe();
  Write(dir.Native("a.txt"), "two, longer");
  EXPECT_TRUE(seen.WaitFor(dir.Path("a.txt"), FileOp::kWrite)) << seen.Describe();
  // One rename is expected as two notifications: kRename under the old name and kCreate under the
  // new one.
  fs::rename(dir.Native("a.txt"), dir.Native("b.txt"));
  EXPECT_TRUE(seen.WaitFor(dir.Path("a.txt"), FileOp::kRename)) << seen.Describe();
  EXPECT_TRUE(seen.WaitFor(dir.Path("b.txt"), FileOp::kCreate)) << seen.Describe();
  fs::remove(dir.Native("b.txt"));
  EXPECT_TRUE(seen.WaitFor(dir.Path("b.txt"), FileOp::kRemove)) << seen.Describe();
  fs::create_directory(dir.Native("sub"));
  EXPECT_TRUE(seen.WaitFor(dir.Path("sub"), FileOp::kCreate)) << seen.Describe();

  // The reader is joined before Close, so no Read is running on the notifier when it closes.
  EXPECT_TRUE(seen.Stop());
  EXPECT_TRUE((*n)->Close());
}

TEST(WinNotifier, FollowedFileReplacedByRename) {
  TempFolder dir;
  Write(dir.Native("space.manifest.json"), "{}");
  auto n = Notifier::New();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->Follow(dir.Path("space.manifest.json")));
  Collector seen(**n);

  // Saved the way editors save: a new file renamed over the old one.
  Write(dir.Native("space.manifest.json.tmp"), "{\"name\": \"x\"}");
  // The target exists, so this replaces it. The followed name then counts as created, although the
  // file had been there before.
  fs::rename(dir.Native("space.manifest.json.tmp"), dir.Native("space.manifest.json"));
  EXPECT_TRUE(seen.WaitFor(dir.Path("space.manifest.json"), FileOp::kCreate)) << seen.Describe();
  // And again: the watch outlives the replaced file.
  Write(dir.Native("space.manifest.json"), "{\"name\": \"y\"}");
  EXPECT_TRUE(seen.WaitFor(dir.Path("space.manifest.json"), FileOp::kWrite)) << seen.Describe();

  EXPECT_TRUE(seen.Stop());
  // Only the followed name is reported, never its neighbour.
  for (const Notification& note : seen.Notes()) EXPECT_EQ(note.path, dir.Path("space.manifest.json"));
}

TEST(WinNotifier, AddedFileIsReportedUnderItsOwnPath) {
  TempFolder dir;
  Write(dir.Native("index.html"), "<p>");
  Write(dir.Native("other.html"), "<p>");
  auto n = Notifier::New();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->Add(dir.Path("index.html")));
  Collector seen(**n);
  // The neighbour changes first, so a report about it has had its chance to arrive by the time the
  // awaited one does.
  Write(dir.Native("other.html"), "<p>other</p>");
  Write(dir.Native("index.html"), "<p>changed</p>");
  EXPECT_TRUE(seen.WaitFor(dir.Path("index.html"), FileOp::kWrite)) << seen.Describe();
  EXPECT_TRUE(seen.Stop());
  for (const Notification& note : seen.Notes()) EXPECT_EQ(note.path, dir.Path("index.html"));
}

TEST(WinNotifier, StopWakesARead) {
  TempFolder dir;
  auto n = Notifier::New();
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->Add(dir.Path()));
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool stopped = false;
  // Declared after everything it captures, so it is joined before those variables are destroyed.
  std::jthread reader([&] {
    auto batch = (*n)->Read(stop.get_token());
    std::lock_guard lock(mu);
    // A Read that fails counts as not stopped: an error is no answer to a stop request.
    stopped = batch && batch->stopped;
    done = true;
    done_cv.notify_all();
  });
  // This may come before the thread has entered Read or while it waits there; either way Read has
  // to return.
  stop.request_stop();
  std::unique_lock lock(mu);
  ASSERT_TRUE(done_cv.wait_for(lock, kPatience, [&] { return done; })) << "Read did not wake up";
  EXPECT_TRUE(stopped);
}

TEST(WinNotifier, Errors) {
  TempFolder dir;
  Write(dir.Native("file"), "x");
  auto n = Notifier::New();
  ASSERT_TRUE(n);
  // `follow` picks Follow or Add. A followed file's error names the folder that holds it:
  // following missing/x.json complains about "missing", not about x.json.
  struct Case {
    bool follow;
    std::string path;
    std::string want;
  } cases[] = {
      {false, dir.Path("missing"), "watch " + dir.Path("missing") + ": no such file or directory"},
      {true, dir.Path("missing/x.json"), "watch " + dir.Path("missing") + ": no such file or directory"},
      {true, dir.Path("file/x.json"), "watch " + dir.Path("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    Status got = c.follow ? (*n)->Follow(c.path) : (*n)->Add(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE((*n)->Close());
  EXPECT_TRUE((*n)->Close()) << "a second Close does nothing";
}

}  // namespace
}  // namespace norvane::sys
