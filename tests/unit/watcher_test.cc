#include "watcher/watcher.h"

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
#include "sys/remove.h"
#include "test_files.h"
#include "watcher/debounce.h"
#include "watcher_test.h"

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
  EXPECT_EQ(due[0].Last, t0 + milliseconds(100)) << "when the burst's last notification came";
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(d.NextDue());
}

TEST(Debouncer, SteadyNotificationsHoldTheEventBackUntilTheyStop) {
  const Clock::time_point t0{};
  Debouncer d(milliseconds(200));
  // Notes come every 100 ms, half the quiet period, so each deadline moves before it is reached.
  // The last note, at 2000, makes the event due at 2200.
  for (int i = 0; i <= 20; ++i) {
    // Taking comes before noting, so this looks at the deadline left by the previous round, which
    // is still 100 ms away.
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
  // The deadline of a.js is 100 + 200 = 300, ahead of 350 for the other two, although its last
  // note was made after theirs.
  EXPECT_EQ(d.NextDue(), t0 + milliseconds(300));

  std::vector<Event> first = d.TakeDue(t0 + milliseconds(300));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Path, "dist/a.js");
  EXPECT_EQ(first[0].Op, FileOp::kChmod);

  std::vector<Event> rest = d.TakeDue(t0 + milliseconds(350));
  ASSERT_EQ(rest.size(), 2u);
  // Both share the deadline 350, so the comparison does not depend on their order.
  std::set<std::string> paths = {rest[0].Path, rest[1].Path};
  EXPECT_EQ(paths, (std::set<std::string>{"dist/b.css", "dist/c.json"}));
  EXPECT_TRUE(d.empty());

  // A path that fired starts afresh.
  d.Note("dist/a.js", FileOp::kWrite, t0 + milliseconds(400));
  // 400 + 200 = 600: nothing of the earlier deadlines is left.
  EXPECT_EQ(d.NextDue(), t0 + milliseconds(600));
}

// ---------------------------------------------------------------------------
// The watcher on real files. The debounce is generous and every wait for an
// event is long, so that a loaded machine does not split a burst or miss one.

TEST_F(WatcherTest, BurstOnAWatchedFileGivesOneWriteEventAfterTheQuietPeriod) {
  std::string file = Path("space.manifest.json");
  Write(file, "{}");
  ASSERT_TRUE(w_->Add(file));
  Write(file, "{\"a\":1}");
  Write(file, "{\"a\":2}");
  // Taken before the burst's last write, whose notifications come after it:
  // taken after, a test thread held up there would shorten the wait it sees.
  auto last = Clock::now();
  Write(file, "{\"a\":3}");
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
  ASSERT_TRUE(sys::RemoveFile(file));
  std::vector<Event> got = Drain();
  // Creation, writes and removal fall within one quiet period, so they collapse into a single
  // event.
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
  // A multiset keeps duplicates, so a second event for one file fails the comparison, while the
  // order of arrival does not matter.
  std::multiset<std::string> paths;
  for (const Event& e : got) paths.insert(e.Path);
  EXPECT_EQ(paths, (std::multiset<std::string>{Path("manifest.json"), Path("space-x.iife.js"), Path("style.css")}))
      << Describe(got);
}

TEST_F(WatcherTest, FilesInsideSubfoldersAreNotReported) {
  ASSERT_TRUE(w_->Add(dir_));
  ASSERT_TRUE(sys::MkdirAll(Path("brain")));
  // Takes the new folder's own event first, so that Drain below sees only what the write inside it
  // causes.
  std::optional<Event> made = Next();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Path, Path("brain")) << "the new folder itself is a direct entry";
  Write(Path("brain/agent.brain"), "x");
  EXPECT_EQ(Describe(Drain()), "");
}

TEST_F(WatcherTest, CloseStillDeliversThePendingEventAndNothingAfter) {
  ASSERT_TRUE(w_->Add(dir_));
  Write(Path("before.js"), "x");
  // Close comes while the event is still in its quiet period. The queue stays readable afterwards,
  // which is how Drain gets that event.
  ASSERT_TRUE(w_->Close());
  Write(Path("after.js"), "x");
  std::vector<Event> got = Drain();
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0].Path, Path("before.js"));
  EXPECT_TRUE(w_->Close()) << "a second Close is harmless";
}

TEST_F(WatcherTest, AddReportsAMissingPathAndEarlierPathsKeepWorking) {
  ASSERT_TRUE(w_->Add(dir_));
  base::Status missing = w_->Add(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "watch " + Path("nope") + ": no such file or directory");
  base::Status follow_missing = w_->Follow(Path("nope/space.manifest.json"));
  ASSERT_FALSE(follow_missing);
  EXPECT_EQ(follow_missing.error().message(), "watch " + Path("nope") + ": no such file or directory");
  Write(Path("a.js"), "x");
  std::optional<Event> e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, Path("a.js"));
}

// Editors that save by replacing the file end a watch on the file itself at
// the first save; following the name through the folder sees every save.
// Three saves: the first ends a watch on the old file, the later ones show
// that the name is still followed after that. One case per way of saving, so
// that the two run side by side.
void ExpectEverySaveSeen(WatcherTest& t, void (WatcherTest::*save)(const std::string&, std::string_view)) {
  std::string manifest = t.Path("space.manifest.json");
  t.Write(manifest, "{}");
  ASSERT_TRUE(t.w_->Follow(manifest));
  for (int n = 1; n <= 3; ++n) {
    (t.*save)(manifest, "{\"version\":\"" + std::to_string(n) + "\"}");
    std::optional<Event> e = t.Next();
    ASSERT_TRUE(e) << "save " << n << " was missed";
    EXPECT_EQ(e->Path, manifest) << "save " << n;
    // Anything else arriving for this save is for the manifest too.
    while (auto more = t.Next(kDebounce)) EXPECT_EQ(more->Path, manifest);
  }
  t.Write(t.Path("other.json"), "{}");
  EXPECT_EQ(Describe(t.Drain()), "") << "other names in the folder are not passed on";
}

TEST_F(WatcherTest, FollowedManifestIsSeenOnEverySaveThatRenamesATemporaryFileOverIt) {
  ExpectEverySaveSeen(*this, &WatcherTest::SaveByRename);
}

TEST_F(WatcherTest, FollowedManifestIsSeenOnEverySaveThatMovesItToABackupAndWritesAnew) {
  ExpectEverySaveSeen(*this, &WatcherTest::SaveWithBackup);
}

TEST_F(WatcherTest, FollowReportsThePathAsGiven) {
  // Relative, as dev mode's own paths may be.
  const fs::path cwd = fs::current_path();
  fs::current_path(test::FsPath(dir_));
  base::Status followed = w_->Follow("space.manifest.json");
  Write("space.manifest.json", "{}");
  fs::current_path(cwd);
  ASSERT_TRUE(followed) << followed.error().message();
  std::optional<Event> e = Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path, "space.manifest.json");
  EXPECT_EQ(e->Op, FileOp::kWrite) << OpText(e->Op);
}

}  // namespace
}  // namespace norvane::watcher
