#include "ui/dashboard.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace norvane::ui {
namespace {

using std::chrono::system_clock;

// 14:03:07 local time today, whatever the time zone.
system_clock::time_point LocalTime(int h, int m, int s) {
  std::tm t{};
  // The year counts from 1900 and the month from 0, so 126 is 2026 and 11 is December. The day is
  // fixed; only the time of day comes from the arguments.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies on that day. A
  // fixed 0 would shift the result by an hour in zones where it does.
  t.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&t));
}

DevModel Plain(system_clock::time_point now = LocalTime(14, 3, 7)) {
  DevModel m = NewDevModel("my-space");
  m.colour = false;
  // Captures the time by value, because the model calls its clock long after this function has
  // returned.
  m.now = [now] { return now; };
  return m;
}

// Feeds the messages in order and drops the commands, so a tick happens only when a test sends
// one. The model is taken by value, which leaves the caller's copy as it was.
DevModel Apply(DevModel m, const std::vector<tui::Msg>& msgs) {
  for (const tui::Msg& msg : msgs) m = m.Update(msg).first;
  return m;
}

// The help line with its margin, the last row of every view until the model quits. It is a plain
// pointer, so a sum that uses it needs a std::string on the other side.
constexpr const char* kHelp = "  q quit • c clear\n";

TEST(NewDevModel, StartsWithTheSpinnerAndNothingRecorded) {
  DevModel m = NewDevModel("my-space");
  EXPECT_EQ(m.space_id, "my-space");
  EXPECT_EQ(m.status, "Starting...");
  EXPECT_EQ(m.spinner.frames, NewSpinner("", {}).spinner.frames);
  EXPECT_EQ(m.spinner.interval, std::chrono::milliseconds(100));
  EXPECT_TRUE(m.last_change.empty());
  EXPECT_FALSE(m.last_build);
  EXPECT_TRUE(m.vite_output.empty());
  EXPECT_TRUE(m.errors.empty());
  EXPECT_FALSE(m.quitting);

  // The first command is a timer: after one spinner interval it delivers a SpinnerTickMsg, which
  // starts the animation.
  tui::Cmd init = m.Init();
  EXPECT_EQ(init.kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(init.after(), std::chrono::milliseconds(100));
  EXPECT_NE(init.msg().As<SpinnerTickMsg>(), nullptr);

  // Title, its empty margin line, the spinner (whose frame ends in a space),
  // an empty line and the help line; no other rows.
  EXPECT_EQ(Plain().View(), std::string("  norvane dev — my-space\n\n  ⣾  Starting...\n\n") + kHelp);
}

TEST(DevModel, StatusRowsFollowTheMessages) {
  const std::string title = "  norvane dev — my-space\n\n";
  struct Case {
    const char* name;
    std::vector<tui::Msg> msgs;
    std::string status;
    std::string view;
  } cases[] = {
      {"file change",
       {FileChangeMsg{"/p/space.manifest.json", LocalTime(1, 2, 3)}},
       "Rebuilding...",
       title + "  ⣾  Rebuilding...\n  Changed: /p/space.manifest.json\n\n" + kHelp},
      {"watch-mode build line",
       {ViteOutputMsg{"built in 193ms."}},
       "Watching",
       title + "  ● Watching\n  Built: 14:03:07\n\n  Vite output:\n  built in 193ms.\n\n" + kHelp},
      {"one-shot build line counts too",
       {ViteOutputMsg{"✓ built in 186ms"}},
       "Watching",
       title + "  ● Watching\n  Built: 14:03:07\n\n  Vite output:\n  ✓ built in 186ms\n\n" + kHelp},
      {"capital B changes nothing",
       {ViteOutputMsg{"Built in 193ms."}},
       "Starting...",
       title + "  ⣾  Starting...\n\n  Vite output:\n  Built in 193ms.\n\n" + kHelp},
      {"error",
       {ViteErrorMsg{base::Error("vite exited")}},
       "Error",
       title + "  ● Error\n\n  Errors:\n  vite exited\n\n" + kHelp},
      {"change after a build keeps the build time",
       {ViteOutputMsg{"built in 5ms."}, FileChangeMsg{"space.manifest.json", {}}},
       "Rebuilding...",
       title + "  ⣾  Rebuilding...\n  Changed: space.manifest.json\n  Built: 14:03:07\n\n  Vite output:\n  built in 5ms.\n\n" +
           kHelp},
      {"a line of the error stream",
       {ViteOutputMsg{"built in 5ms."}, ViteOutputMsg{"[vite:vue] src/App.vue: Element is missing end tag.", true}},
       "Error",
       title + "  ● Error\n  Built: 14:03:07\n\n  Vite output:\n  built in 5ms.\n"
               "  [vite:vue] src/App.vue: Element is missing end tag.\n\n" + kHelp},
      {"the next finished build clears the error",
       {ViteOutputMsg{"x.vue: bad", true}, ViteOutputMsg{"build started..."}, ViteOutputMsg{"built in 7ms."}},
       "Watching",
       title + "  ● Watching\n  Built: 14:03:07\n\n  Vite output:\n  x.vue: bad\n  build started...\n"
               "  built in 7ms.\n\n" + kHelp},
      {"a manifest warning, then a good read",
       {ManifestWarningMsg{"invalid JSON in space.manifest.json: unexpected end of JSON input"}},
       "Starting...",
       title + "  ⣾  Starting...\n  ⚠ invalid JSON in space.manifest.json: unexpected end of JSON input\n\n" + kHelp},
      {"a failed watch, watched again",
       {WatchWarningMsg{"watching dist stopped (read inotify: is a directory); watching again"}},
       "Starting...",
       title + "  ⣾  Starting...\n  ⚠ watching dist stopped (read inotify: is a directory); watching again\n\n" + kHelp},
      {"a warning taken back",
       {ManifestWarningMsg{"broken"}, ManifestWarningMsg{""}},
       "Starting...",
       title + "  ⣾  Starting...\n\n" + kHelp},
      {"a change that starts no build keeps the status",
       {ViteOutputMsg{"built in 5ms."}, FileChangeMsg{"space.manifest.json", {}, false}},
       "Watching",
       title + "  ● Watching\n  Changed: space.manifest.json\n  Built: 14:03:07\n\n  Vite output:\n  built in 5ms.\n\n" +
           kHelp},
      {"an install warning beside the manifest's, until a good install",
       {ManifestWarningMsg{"broken"}, InstallWarningMsg{"Install to /h/demo failed: full"}},
       "Starting...",
       title + "  ⣾  Starting...\n  ⚠ broken\n  ⚠ Install to /h/demo failed: full\n\n" + kHelp},
      {"a good install takes the install warning away",
       {InstallWarningMsg{"Install to /h/demo failed: full"}, InstallWarningMsg{}},
       "Starting...",
       title + "  ⣾  Starting...\n\n" + kHelp},
      {"output and errors together, output first",
       {ViteErrorMsg{base::Error("e1")}, ViteOutputMsg{"transforming..."}, ViteErrorMsg{base::Error("e2")}},
       "Error",
       title + "  ● Error\n\n  Vite output:\n  transforming...\n\n  Errors:\n  e1\n  e2\n\n" + kHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevModel m = Apply(Plain(), c.msgs);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.View(), c.view);
  }
}

TEST(DevModel, MessagesOfTheTasksReturnNoCommand) {
  std::vector<tui::Msg> msgs = {FileChangeMsg{"a", {}}, ViteOutputMsg{"built in 1ms."},
                                ViteErrorMsg{base::Error("x")}, tui::WindowSizeMsg{80, 24},
                                tui::KeyMsg{"c", "c"},     tui::KeyMsg{"Q", "Q"},
                                tui::KeyMsg{"enter", ""},  tui::Msg{std::string("noise")}};
  for (const tui::Msg& msg : msgs) EXPECT_TRUE(Plain().Update(msg).second.IsNone());
}

TEST(DevModel, KeepsTheNewestTwentyOutputLines) {
  DevModel m = Plain();
  for (int i = 1; i <= 25; ++i) m = m.Update(ViteOutputMsg{"line " + std::to_string(i)}).first;
  ASSERT_EQ(m.vite_output.size(), 20u);
  EXPECT_EQ(m.vite_output.front(), "line 6");
  EXPECT_EQ(m.vite_output.back(), "line 25");
  std::string want = "  Vite output:\n";
  for (int i = 6; i <= 25; ++i) want += "  line " + std::to_string(i) + "\n";
  std::string view = m.View();
  EXPECT_NE(view.find(want + "\n" + kHelp), std::string::npos) << view;
  EXPECT_EQ(view.find("line 5\n"), std::string::npos);
}

// The clock is read when a build line arrives, not when the view is drawn, so redrawing later does
// not move the time.
TEST(DevModel, BuildTimeIsTheClockAtTheLatestBuildLine) {
  DevModel m = Plain(LocalTime(9, 5, 1));
  m = m.Update(ViteOutputMsg{"built in 10ms."}).first;
  EXPECT_EQ(m.last_build, LocalTime(9, 5, 1));
  // Moves the clock without sending a message; the recorded time must stay until another build
  // line comes.
  m.now = [] { return LocalTime(23, 59, 58); };
  // "building" is close to the wanted words but does not contain "built in", so it sets no time.
  m = m.Update(ViteOutputMsg{"vite v6.0.0 building for production..."}).first;
  EXPECT_EQ(m.last_build, LocalTime(9, 5, 1)) << "only a build line sets the time";
  m = m.Update(ViteOutputMsg{"built in 12ms."}).first;
  EXPECT_NE(m.View().find("  Built: 23:59:58\n"), std::string::npos);
}

TEST(DevModel, ClearEmptiesOutputAndErrorsOnly) {
  DevModel m = Apply(Plain(), {FileChangeMsg{"space.manifest.json", {}}, ViteOutputMsg{"built in 3ms."},
                               ViteOutputMsg{"src/App.vue: error"}, ViteErrorMsg{base::Error("boom")}});
  auto [cleared, cmd] = m.Update(tui::KeyMsg{"c", "c"});
  EXPECT_TRUE(cmd.IsNone());
  EXPECT_TRUE(cleared.vite_output.empty());
  EXPECT_TRUE(cleared.errors.empty());
  EXPECT_EQ(cleared.status, "Error");
  EXPECT_EQ(cleared.View(),
            std::string("  norvane dev — my-space\n\n  ● Error\n  Changed: space.manifest.json\n  Built: 14:03:07\n\n") +
                kHelp);
  // The status stays until a build line or a change moves it.
  EXPECT_EQ(cleared.Update(ViteOutputMsg{"built in 4ms."}).first.status, "Watching");
  EXPECT_EQ(cleared.Update(FileChangeMsg{"x", {}}).first.status, "Rebuilding...");
}

TEST(DevModel, QuitKeysCollapseTheView) {
  for (const char* key : {"q", "ctrl+c", "ctrl+\\"}) {
    SCOPED_TRACE(key);
    // The second field of the key message is left empty, so the name in the first one has to be
    // enough to quit. The build line beforehand gives the screen content that must disappear.
    auto [m, cmd] = Apply(Plain(), {ViteOutputMsg{"built in 1ms."}}).Update(tui::KeyMsg{key, ""});
    EXPECT_TRUE(cmd.IsQuit());
    EXPECT_TRUE(m.quitting);
    EXPECT_EQ(m.View(), "Shutting down...\n");
  }
}

TEST(DevModel, TicksAnimateTheMarkerWhileBusy) {
  DevModel m = Plain();
  auto [ticked, cmd] = m.Update(SpinnerTickMsg{});
  // Each tick has to ask for the next one, or the animation would stop after a single step.
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kTick);
  EXPECT_NE(cmd.msg().As<SpinnerTickMsg>(), nullptr);
  EXPECT_NE(ticked.View().find("  ⣽  Starting...\n"), std::string::npos);
  // The dot replaces the frame while watching; ticks go on underneath.
  DevModel watching = Apply(ticked, {ViteOutputMsg{"built in 1ms."}, SpinnerTickMsg{}});
  // The frame starts at 0, the tick above made it 1 and the tick sent here makes it 2. The build
  // line in between does not reset it.
  EXPECT_EQ(watching.spinner.frame, 2u);
  EXPECT_NE(watching.View().find("  ● Watching\n"), std::string::npos);
}

TEST(DevModel, WindowSizeIsRecordedButNotDrawn) {
  DevModel m = Plain();
  DevModel sized = m.Update(tui::WindowSizeMsg{120, 40}).first;
  EXPECT_EQ(sized.width, 120);
  EXPECT_EQ(sized.height, 40);
  // The original model still has no size, so equal views show that a size alone adds or moves
  // nothing when every line fits.
  EXPECT_EQ(sized.View(), m.View());
}

// A line wider than the terminal (Vite can print one of 64 KiB) would wrap
// over many rows and push the dashboard off the screen.
TEST(DevModel, OutputLinesWiderThanTheTerminalAreCut) {
  // Two columns go to the margin, so at width 20 there is room for 18. Eighteen x fit whole, while
  // nineteen become 17 and the ellipsis. Room is counted in columns, not bytes: at width 8 six are
  // left, two wide characters and the ellipsis take five, and a third would need seven. Width 0
  // means no size is known and cuts nothing.
  struct Case {
    std::string line;
    int width;
    std::string shown;
  } cases[] = {
      {std::string(100, 'x'), 20, std::string(17, 'x') + "…"},
      {std::string(18, 'x'), 20, std::string(18, 'x')},
      {std::string(19, 'x'), 20, std::string(17, 'x') + "…"},
      {"ééééééééééé", 10, "ééééééé…"},
      {"漢字漢字漢字", 8, "漢字…"},
      {std::string(100, 'x'), 0, std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " at width " + std::to_string(c.width));
    DevModel m = Apply(Plain(), {tui::WindowSizeMsg{c.width, 30}, ViteOutputMsg{c.line}});
    // The line feeds on both sides make this match a whole row, so a line cut too late cannot
    // pass.
    EXPECT_NE(m.View().find("\n  " + c.shown + "\n"), std::string::npos) << m.View();
    EXPECT_EQ(m.vite_output.back(), c.line) << "the line itself is kept whole";
  }
}

TEST(DevModel, StylesInColour) {
  DevModel m = Plain();
  m.colour = true;
  const std::string dim = "\x1b[38;2;107;114;128m";
  const std::string reset = "\x1b[0m";
  DevModel watching = Apply(m, {FileChangeMsg{"space.manifest.json", {}}, ViteOutputMsg{"built in 2ms."},
                                ViteErrorMsg{base::Error("bad")}});
  EXPECT_EQ(watching.View(),
            "\x1b[1;38;2;124;58;237m  norvane dev — my-space" + reset + "\n\n" +  // title
                "  \x1b[1;38;2;239;68;68m●" + reset + " Error\n" +                 // red dot
                "  " + dim + "Changed:" + reset + " space.manifest.json\n" +       //
                "  " + dim + "Built:" + reset + " 14:03:07\n\n" +                  //
                dim + "  Vite output:" + reset + "\n" +                            //
                "  " + dim + "built in 2ms." + reset + "\n\n" +                    //
                "\x1b[1;38;2;239;68;68m  Errors:" + reset + "\n" +                 //
                "  \x1b[1;38;2;239;68;68mbad" + reset + "\n\n" +                   //
                dim + "  q quit • c clear" + reset + "\n");
  DevModel ok = Apply(m, {ViteOutputMsg{"built in 2ms."}});
  EXPECT_NE(ok.View().find("  \x1b[1;38;2;16;185;129m●" + reset + " Watching\n"), std::string::npos);
  EXPECT_NE(m.View().find("  \x1b[38;2;124;58;237m⣾ " + reset + " Starting...\n"), std::string::npos);
  DevModel quitting = m.Update(tui::KeyMsg{"q", "q"}).first;
  EXPECT_EQ(quitting.View(), dim + "Shutting down..." + reset + "\n");
}

}  // namespace
}  // namespace norvane::ui
