// dev::Progress: what Vite's lines say about its watch build, as the tasks
// that install see it.
#include "dev/session.h"

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvane::dev {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string text;
  bool error = false;
};

// Whether Idle answers at once after `lines`, and whether the token it
// handed out before them was raised by them.
TEST(Progress, LinesOpenAndEndABuild) {
  struct Case {
    std::string name;
    std::vector<Line> lines;
    bool idle;          // Idle answers without waiting
    bool token_raised;  // a build started since the token was handed out
    uint64_t builds;    // finished builds
  } cases[] = {
      {"nothing said yet", {}, true, false, 0},
      {"other lines", {{"vite v6.4.6 building for production..."}, {"watching for file changes..."}}, true, false, 0},
      {"a build under way", {{"build started..."}, {"transforming..."}}, false, true, 0},
      {"a finished build", {{"build started..."}, {"dist/space-a.iife.js  2.45 kB"}, {"built in 207ms."}}, true, true, 1},
      {"a failed build ends with its error", {{"build started..."}, {"[vite:vue] x.vue: bad", true}}, true, true, 0},
      {"a warning mid-build ends it too", {{"build started..."}, {"(!) large chunk", true}}, true, true, 0},
      {"two builds", {{"build started..."}, {"built in 5ms."}, {"build started..."}, {"built in 6ms."}}, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    std::optional<std::stop_token> before = p.Idle({});
    ASSERT_TRUE(before);
    for (const Line& l : c.lines) p.Take(l.text, l.error);
    EXPECT_EQ(before->stop_requested(), c.token_raised);
    EXPECT_EQ(p.Builds(), c.builds);
    std::stop_source give_up;
    auto idle = std::async(std::launch::async, [&] { return p.Idle(give_up.get_token()); });
    const bool answered = idle.wait_for(200ms) == std::future_status::ready;
    EXPECT_EQ(answered, c.idle);
    give_up.request_stop();
    EXPECT_EQ(idle.get().has_value(), c.idle) << "a wait given up says so";
  }
}

// An install waiting for Vite to finish goes on at its line, with a token
// that only the next build's start raises.
TEST(Progress, IdleWaitsForTheLineAndHandsOutTheNextStart) {
  Progress p;
  p.Take("build started...", false);
  auto idle = std::async(std::launch::async, [&] { return p.Idle({}); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  p.Take("built in 9ms.", false);
  std::optional<std::stop_token> next = idle.get();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->stop_requested());
  p.Take("build started...", false);
  EXPECT_TRUE(next->stop_requested());
}

// Finished builds are handed out once; those that finish meanwhile count as
// the newest one, which carries when it and the one before it started.
TEST(Progress, FinishedBuildsAreHandedOutOnceTheNewestWinning) {
  Progress p;
  const auto began = Progress::System::now();
  p.Take("build started...", false);
  p.Take("built in 5ms.", false);
  const auto first_end = Progress::Steady::now();
  p.Take("build started...", false);
  p.Take("built in 6ms.", false);
  std::optional<Progress::Built> built = p.NextBuilt({});
  ASSERT_TRUE(built);
  EXPECT_GE(built->line, first_end) << "the newest build";
  EXPECT_GE(built->previous, began);
  EXPECT_GE(built->started, built->previous);
  std::stop_source give_up;
  auto next = std::async(std::launch::async, [&] { return p.NextBuilt(give_up.get_token()); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout) << "nothing more to hand out";
  give_up.request_stop();
  EXPECT_FALSE(next.get());
  EXPECT_EQ(p.Builds(), 2u);
  EXPECT_TRUE(p.WaitForBuild(1, 1ms, {})) << "more than one finished: no wait";
}

TEST(Progress, CopiedKeepsTheLatestStart) {
  Progress p;
  EXPECT_EQ(p.Copied(), Progress::Steady::time_point{});
  const auto t = Progress::Steady::now();
  p.SetCopied(t);
  p.SetCopied(t - 1s);  // an earlier copy that finished later
  EXPECT_EQ(p.Copied(), t);
}

}  // namespace
}  // namespace norvane::dev
