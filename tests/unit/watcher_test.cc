#include "watcher/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/fs.h"
#include "sys/notifier.h"
#include "sys/queue.h"
#include "watcher/debounce.h"
#include "test_files.h"

namespace norvane::watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = Debouncer::Clock;
using sys::FileOp;

// ---------------------------------------------------------------------------
// The debounce rules, on a clock the test moves by hand.

TEST(Debouncer, BurstGivesOneEventWithTheLastOpAfterTheQuietPeriod) {
  const Clock::time_point t0{};
  Debouncer d(milliseconds(200));
  d.Note("m.json", FileOp::kWrite, t0);
  d.Note("m.json", FileOp::kWrite, t0 + milliseconds(50));
  d.Note("m.json", FileOp::kRemove, t0 + milliseconds(100));
  EXPECT_TRUE(d.TakeDue(t0 + milliseconds(299)).empty());
  EXPECT_EQ(d.NextDue(), t0 + milliseconds(300));
  std::vector<Event> due = d.TakeDue(t0 + milliseconds(300));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Path, "m.json");
  EXPECT_EQ(due[0].Op, FileOp::kRemove) << "the last operation, not the union of the burst";
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(d.NextDue());
}

TEST(Debouncer, SteadyNotificationsHoldTheEventBackUntilTheyStop) {
  const Clock::time_point t0{};
  Debouncer d(milliseconds(200));
  for (int i = 0; i <= 20; ++i) {
    EXPECT_TRUE(d.TakeDue(t0 + milliseconds(100 * i)).empty()) << "at " << 100 * i << " ms";
    d.Note("dist/a.js", FileOp::kWrite, t0 + milliseconds(100 * i));
  }
  EXPECT_TRUE(d.TakeDue(t0 + milliseconds(2199)).empty());
  EXPECT_EQ(d.TakeDue(t0 + milliseconds(2200)).size(), 1u);
}

TEST(Debouncer, PathsAreDebouncedIndependently) {
  const Clock::time_point t0{};
  Debouncer d(milliseconds(200));
  d.Note("dist/a.js", FileOp::kCreate, t0);
  d.Note("dist/b.css", FileOp::kWrite, t0 + milliseconds(150));
  d.Note("dist/c.json", FileOp::kWrite, t0 + milliseconds(150));
  d.Note("dist/a.js", FileOp::kChmod, t0 + milliseconds(100));  // a's quiet period starts again
  EXPECT_EQ(d.NextDue(), t0 + milliseconds(300));

  std::vector<Event> first = d.TakeDue(t0 + milliseconds(300));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Path, "dist/a.js");
  EXPECT_EQ(first[0].Op, FileOp::kChmod);

  std::vector<Event> rest = d.TakeDue(t0 + milliseconds(350));
  ASSERT_EQ(rest.size(), 2u);
  std::set<std::string> paths = {rest[0].Path, rest[1].Path};
  EXPECT_EQ(paths, (std::set<std::string>{"dist/b.css", "dist/c.json"}));
  EXPECT_TRUE(d.empty());

  // A path that fired starts afresh.
  d.Note("dist/a.js", FileOp::kWrite, t0 + milliseconds(400));
  EXPECT_EQ(d.NextDue(), t0 + milliseconds(600));
}

// ---------------------------------------------------------------------------
// The queue between the watcher and its consumers.

TEST(BoundedQueue, WaitsForRoomAndGivesUpOnStop) {
  sys::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "full";

  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(q.Push(4, stop.get_token())); });
  std::this_thread::sleep_for(milliseconds(50));
  stop.request_stop();
  producer.join();
  EXPECT_EQ(q.size(), 2u);

  std::jthread waiting([&] { EXPECT_TRUE(q.Push(5)); });
  EXPECT_EQ(q.Pop(), 1);
  waiting.join();
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_FALSE(q.TryPop());
  EXPECT_FALSE(q.PopFor(milliseconds(20)));

  std::stop_source stop_pop;
  std::jthread consumer([&] { EXPECT_FALSE(q.Pop(stop_pop.get_token())); });
  stop_pop.request_stop();
}

// ---------------------------------------------------------------------------
// The watcher on real files. The debounce is generous and every wait for an
// event is long, so that a loaded machine does not split a burst or miss one.

constexpr milliseconds kDebounce(300);
constexpr milliseconds kPatience(10000);  // longest wait for an expected event
constexpr milliseconds kQuiet(800);       // how long "no further event" is watched for

class WatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "watcher_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto w = Watcher::New(kDebounce);
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
  }
  void TearDown() override {
    w_.reset();
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes with separate open, write and close calls, as an editor does.
  void Write(const std::string& path, std::string_view data) { ASSERT_TRUE(test::WriteFile(path, data)); }

  // A save that writes a new file and renames it over the old one.
  void SaveByRename(const std::string& path, std::string_view data) {
    std::string tmp = sys::DirName(path) + "/." + sys::BaseName(path) + ".tmp";
    Write(tmp, data);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  }

  // A save that first moves the old file to a backup, then writes anew.
  void SaveWithBackup(const std::string& path, std::string_view data) {
    std::string backup = path + "~";
    ASSERT_EQ(::rename(path.c_str(), backup.c_str()), 0);
    Write(path, data);
    ASSERT_EQ(::unlink(backup.c_str()), 0);
  }

  std::optional<Event> Next(milliseconds timeout = kPatience) { return w_->Events().PopFor(timeout); }

  // Every event that arrives within `quiet`.
  std::vector<Event> Drain(milliseconds quiet = kQuiet) {
    std::vector<Event> got;
    while (auto e = Next(quiet)) got.push_back(*e);
    return got;
  }

  std::string dir_;
  std::unique_ptr<Watcher> w_;
};

// An operation set as text for failure messages: "CREATE|WRITE", "" for none.
std::string OpText(FileOp set) {
  static constexpr std::pair<FileOp, const char*> kNames[] = {
      {FileOp::kCreate, "CREATE"}, {FileOp::kWrite, "WRITE"}, {FileOp::kRemove, "REMOVE"},
      {FileOp::kRename, "RENAME"}, {FileOp::kChmod, "CHMOD"},
  };
  std::string text;
  for (const auto& [flag, name] : kNames) {
    if (!sys::Has(set, flag)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

std::string Describe(const std::vector<Event>& events) {
  std::string text;
  for (const Event& e : events) text += e.Path + " " + OpText(e.Op) + "\n";
  return text;
}

TEST_F(WatcherTest, BurstOnAWatchedFileGivesOneWriteEventAfterTheQuietPeriod) {
  std::string file = Path("space.manifest.json");
  Write(file, "{}");
  ASSERT_TRUE(w_->Add(file));
  Write(file, "{\"a\":1}");
  Write(file, "{\"a\":2}");
  Write(file, "{\"a\":3}");
  auto last = Clock::now();
  std::optional<Event> e = Next();
  auto waited = Clock::now() - last;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, file);
  EXPECT_EQ(e->Op, FileOp::kWrite) << OpText(e->Op);
  EXPECT_GE(waited, kDebounce - milliseconds(20)) << "delivered only after the quiet period";
  EXPECT_EQ(Describe(Drain()), "") << "one event for the whole burst";
}

TEST_F(WatcherTest, BurstInAWatchedFolderCarriesTheLastOperation) {
  std::string file = Path("app.js");
  ASSERT_TRUE(w_->Add(dir_));
  Write(file, "1");
  Write(file, "2");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  std::vector<Event> got = Drain();
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0].Path, file);
  EXPECT_EQ(got[0].Op, FileOp::kRemove) << OpText(got[0].Op);
}

TEST_F(WatcherTest, FilesWrittenTogetherGiveOneEventEach) {
  ASSERT_TRUE(w_->Add(dir_));
  Write(Path("space-x.iife.js"), "js");
  Write(Path("style.css"), "css");
  Write(Path("manifest.json"), "{}");
  std::vector<Event> got = Drain();
  std::multiset<std::string> paths;
  for (const Event& e : got) paths.insert(e.Path);
  EXPECT_EQ(paths, (std::multiset<std::string>{Path("manifest.json"), Path("space-x.iife.js"), Path("style.css")}))
      << Describe(got);
}

TEST_F(WatcherTest, FilesInsideSubfoldersAreNotReported) {
  ASSERT_TRUE(w_->Add(dir_));
  ASSERT_TRUE(sys::MkdirAll(Path("brain")));
  std::optional<Event> made = Next();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Path, Path("brain")) << "the new folder itself is a direct entry";
  Write(Path("brain/agent.brain"), "x");
  EXPECT_EQ(Describe(Drain()), "");
}

TEST_F(WatcherTest, CloseStillDeliversThePendingEventAndNothingAfter) {
  ASSERT_TRUE(w_->Add(dir_));
  Write(Path("before.js"), "x");
  ASSERT_TRUE(w_->Close());
  Write(Path("after.js"), "x");
  std::vector<Event> got = Drain();
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0].Path, Path("before.js"));
  EXPECT_TRUE(w_->Close()) << "a second Close is harmless";
}

TEST_F(WatcherTest, AddReportsAMissingPathAndEarlierPathsKeepWorking) {
  ASSERT_TRUE(w_->Add(dir_));
  sys::Status missing = w_->Add(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "watch " + Path("nope") + ": no such file or directory");
  sys::Status follow_missing = w_->Follow(Path("nope/space.manifest.json"));
  ASSERT_FALSE(follow_missing);
  EXPECT_EQ(follow_missing.error().message(), "watch " + Path("nope") + ": no such file or directory");
  Write(Path("a.js"), "x");
  std::optional<Event> e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, Path("a.js"));
}

// Editors that save by replacing the file end a watch on the file itself at
// the first save; following the name through the folder sees every save.
TEST_F(WatcherTest, FollowedManifestIsSeenOnEverySaveThatReplacesIt) {
  struct Case {
    const char* name;
    void (WatcherTest::*save)(const std::string&, std::string_view);
  } cases[] = {
      {"write a temporary file and rename it over", &WatcherTest::SaveByRename},
      {"move the old file to a backup and write anew", &WatcherTest::SaveWithBackup},
  };
  std::string manifest = Path("space.manifest.json");
  Write(manifest, "{}");
  ASSERT_TRUE(w_->Follow(manifest));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int save = 1; save <= 10; ++save) {
      (this->*c.save)(manifest, "{\"version\":\"" + std::to_string(save) + "\"}");
      std::optional<Event> e = Next();
      ASSERT_TRUE(e) << "save " << save << " was missed";
      EXPECT_EQ(e->Path, manifest) << "save " << save;
      // Anything else arriving for this save is for the manifest too.
      while (auto more = Next(kDebounce)) EXPECT_EQ(more->Path, manifest);
    }
  }
  Write(Path("other.json"), "{}");
  EXPECT_EQ(Describe(Drain()), "") << "other names in the folder are not passed on";
}

TEST_F(WatcherTest, FollowReportsThePathAsGiven) {
  // Relative, as dev mode's own paths may be.
  std::string cwd = sys::Getwd();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  sys::Status followed = w_->Follow("space.manifest.json");
  Write("space.manifest.json", "{}");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(followed) << followed.error().message();
  std::optional<Event> e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, "space.manifest.json");
  EXPECT_EQ(e->Op, FileOp::kWrite) << OpText(e->Op);
}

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
  std::optional<sys::Error> error = w_->Errors().TryPop();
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
