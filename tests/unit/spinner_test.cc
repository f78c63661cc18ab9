#include "ui/spinner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvane::ui {
namespace {

using std::chrono::milliseconds;

SpinnerModel Plain(std::string title, Action action = [] { return base::Status{}; }) {
  SpinnerModel m = NewSpinner(std::move(title), std::move(action));
  m.colour = false;
  return m;
}

// The kind is tested first, so that after() and msg() are read only on a tick command.
bool IsTick(const tui::Cmd& cmd) {
  return cmd.kind() == tui::Cmd::Kind::kTick && cmd.after() == milliseconds(100) &&
         cmd.msg().As<SpinnerTickMsg>() != nullptr;
}

TEST(NewSpinner, BrailleFramesEveryTenthOfASecondInPurple) {
  SpinnerModel m = NewSpinner("Building space...", [] { return base::Status{}; });
  std::vector<std::string_view> want = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  EXPECT_EQ(m.spinner.frames, want);
  EXPECT_EQ(m.spinner.interval, milliseconds(100));
  EXPECT_EQ(m.spinner.frame, 0u);
  // #7C3AED, not bold.
  EXPECT_EQ(m.spinner.View(true), "\x1b[38;2;124;58;237m⣾ \x1b[0m");
  EXPECT_EQ(m.title, "Building space...");
  EXPECT_FALSE(m.done);
  EXPECT_FALSE(m.err);
  EXPECT_FALSE(m.interrupted);
}

TEST(SpinnerModel, InitStartsTheTickAndTheActionTogether) {
  int calls = 0;
  SpinnerModel m = Plain("t", [&calls]() -> base::Status {
    ++calls;
    return base::Fail("vite exited with status 1");
  });
  tui::Cmd init = m.Init();
  ASSERT_EQ(init.kind(), tui::Cmd::Kind::kBatch);
  ASSERT_EQ(init.batch().size(), 2u);
  EXPECT_TRUE(IsTick(init.batch()[0]));
  ASSERT_EQ(init.batch()[1].kind(), tui::Cmd::Kind::kTask);
  EXPECT_EQ(calls, 0) << "the action runs only when the runtime starts the task";
  tui::Msg result = init.batch()[1].task()(std::stop_token{});
  EXPECT_EQ(calls, 1);
  const auto* done = result.As<SpinnerDoneMsg>();
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->Err);
  EXPECT_EQ(done->Err->message(), "vite exited with status 1");
}

TEST(SpinnerModel, ActionTaskTurnsSuccessAndExceptionsIntoDoneMessages) {
  auto run = [](Action a) { return Plain("t", std::move(a)).Init().batch()[1].task()(std::stop_token{}); };
  struct Case {
    Action action;
    std::optional<std::string> err;
  } cases[] = {
      {[] { return base::Status{}; }, std::nullopt},
      {[]() -> base::Status { throw std::runtime_error("disk on fire"); }, "disk on fire"},
  };
  for (const Case& c : cases) {
    tui::Msg msg = run(c.action);
    const SpinnerDoneMsg* done = msg.As<SpinnerDoneMsg>();
    ASSERT_TRUE(done != nullptr);
    std::optional<std::string> got;
    if (done->Err.has_value()) got = done->Err->message();
    EXPECT_EQ(got, c.err);
  }
}

TEST(SpinnerModel, TicksAdvanceFramesAndWrap) {
  SpinnerModel m = Plain("Building space...");
  std::vector<std::string> views;
  // The view is taken before the tick, so views[i] has seen i ticks. With eight frames, views[7]
  // shows the last one and views[8] is back at the first, as 8 % 8 = 0.
  for (int i = 0; i < 9; ++i) {
    views.push_back(m.View());
    auto [next, cmd] = m.Update(SpinnerTickMsg{});
    EXPECT_TRUE(IsTick(cmd));
    // The returned model carries the new frame, so it must replace m before the next round.
    m = next;
  }
  EXPECT_EQ(views[0], "⣾  Building space...\n");
  EXPECT_EQ(views[1], "⣽  Building space...\n");
  EXPECT_EQ(views[7], "⣷  Building space...\n");
  EXPECT_EQ(views[8], views[0]);
}

TEST(SpinnerModel, DoneMessageEndsWithTheResult) {
  struct Case {
    std::optional<base::Error> err;
    std::string view;
  } cases[] = {
      {std::nullopt, "✓ Building space...\n"},
      {base::Error("vite exited with status 1"), "✗ Building space... — failed: vite exited with status 1\n"},
  };
  for (const Case& c : cases) {
    auto [m, cmd] = Plain("Building space...").Update(SpinnerDoneMsg{c.err});
    EXPECT_TRUE(cmd.IsQuit());
    EXPECT_TRUE(m.done);
    EXPECT_EQ(m.err.has_value(), c.err.has_value());
    if (c.err) {
      EXPECT_EQ(m.err->message(), c.err->message());
    }
    EXPECT_EQ(m.View(), c.view);
    // A late tick after the end neither animates nor asks for another.
    auto [after, tick_cmd] = m.Update(SpinnerTickMsg{});
    EXPECT_TRUE(tick_cmd.IsNone());
    EXPECT_EQ(after.View(), c.view);
  }
}

TEST(SpinnerModel, FinalLinesInColour) {
  SpinnerModel m = NewSpinner("Building space...", [] { return base::Status{}; });
  m.colour = true;
  EXPECT_EQ(m.Update(SpinnerDoneMsg{}).first.View(), "\x1b[1;38;2;16;185;129m✓ Building space...\x1b[0m\n");
  EXPECT_EQ(m.Update(SpinnerDoneMsg{base::Error("boom")}).first.View(),
            "\x1b[1;38;2;239;68;68m✗ Building space... — failed: boom\x1b[0m\n");
}

TEST(SpinnerModel, OtherKeysAndResizesChangeNothing) {
  SpinnerModel m = Plain("Installing my-space...");
  // Matching is by exact name: "Q" does not interrupt although "q" does. The plain string stands
  // for a message type the spinner does not know, which must be ignored too.
  std::vector<tui::Msg> msgs = {tui::KeyMsg{"x", "x"},   tui::KeyMsg{"enter", ""}, tui::KeyMsg{"esc", ""},
                                tui::KeyMsg{"Q", "Q"},   tui::KeyMsg{"ctrl+d", ""}, tui::WindowSizeMsg{40, 10},
                                tui::Msg{std::string("noise")}};
  for (const tui::Msg& msg : msgs) {
    auto [next, cmd] = m.Update(msg);
    EXPECT_TRUE(cmd.IsNone());
    EXPECT_EQ(next.View(), m.View());
    EXPECT_FALSE(next.done || next.interrupted);
  }
}

TEST(SpinnerModel, InterruptWaitsForTheActionAndReportsHowItEnded) {
  for (std::string key : {"q", "ctrl+c"}) {
    auto [m, cmd] = Plain("Building space...").Update(tui::KeyMsg{key, key == "q" ? "q" : ""});
    EXPECT_FALSE(cmd.IsQuit()) << "the display stays until the action returns";
    EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kTask) << "the children are signalled off the UI thread";
    EXPECT_TRUE(m.interrupted);
    EXPECT_FALSE(m.done);
    EXPECT_EQ(m.View(), "⣾  Building space... — interrupting…\n");
    // Still animating.
    auto [ticked, tick_cmd] = m.Update(SpinnerTickMsg{});
    EXPECT_TRUE(IsTick(tick_cmd));
    EXPECT_EQ(ticked.View(), "⣽  Building space... — interrupting…\n");

    auto [failed, failed_cmd] = ticked.Update(SpinnerDoneMsg{base::Error("signal: interrupt")});
    EXPECT_TRUE(failed_cmd.IsQuit());
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.err->message(), "interrupted");
    EXPECT_EQ(failed.View(), "✗ Building space... — failed: interrupted\n");
    // The action finished before it noticed: its work is done, not failed.
    auto [finished, finished_cmd] = ticked.Update(SpinnerDoneMsg{});
    EXPECT_TRUE(finished_cmd.IsQuit());
    EXPECT_FALSE(finished.err);
    EXPECT_EQ(finished.View(), "✓ Building space...\n");
  }
}

TEST(RunWithSpinner, WithoutTerminalDescriptorsPrintsLinesOnTheOutputGiven) {
  // Streams that call themselves terminals but have no descriptor (a test's
  // context) get the plain lines; the failure line is shown but left out of
  // the log, since the caller reports the error itself.
  struct Case {
    std::string name;
    base::Status result;
    std::string out;
  } cases[] = {
      {"success", {}, "● Packing source...\n✓ Packing source...\n"},
      {"failure", base::Fail("disk full"), "● Packing source...\n✗ Packing source... — failed: disk full\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream shown;
    std::istringstream keys;
    StatusLog log;
    const Output out{.stream = shown, .terminal = true, .log = &log};
    const Input in{.stream = keys, .terminal = true};
    EXPECT_FALSE(CanAnimate(out, in));
    int calls = 0;
    base::Status st = RunWithSpinner(out, in, "Packing source...", [&] {
      ++calls;
      return c.result;
    });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(st.has_value(), c.result.has_value()) << c.name;
    EXPECT_EQ(shown.str(), c.out) << c.name;
    EXPECT_TRUE(log.errors.empty()) << c.name;
  }
}

}  // namespace
}  // namespace norvane::ui
