#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tui/key.h"
#include "tui/program.h"
#include "tui/render.h"

namespace norvane::tui {
namespace {

std::vector<std::string> Names(const Decoded& d) {
  std::vector<std::string> names;
  for (const KeyMsg& k : d.keys) names.push_back(k.name);
  return names;
}

TEST(DecodeKeys, BytesBecomeNamedKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"q", {"q"}},
      {"\x03", {"ctrl+c"}},
      {"\r", {"enter"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"backspace"}},
      {"\t", {"tab"}},
      {"\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {" ", {"space"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH", {"up", "home"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[3~\x1b[5~\x1b[6~\x1b[Z", {"delete", "pgup", "pgdown", "shift+tab"}},
      {"\x1b[1;5C\x1b[1;2A\x1b[3;5~", {"ctrl+right", "shift+up", "ctrl+delete"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b[A", {"esc", "up"}},
      {"é日🙂", {"é", "日", "🙂"}},
      {"ab\x1b[200~cd", {"a", "b", "c", "d"}},    // unknown sequences are dropped
      {"\x1b[?1;2c", {}},                         // a terminal's report, not a key
      {"a\xff\xc0\x80\xed\xa0\x80z", {"a", "z"}},  // invalid UTF-8 and surrogates dropped
      {"\xc2\x9b", {}},                           // C1 control (CSI) never typed
  };
  for (const Case& c : cases) {
    Decoded d = DecodeKeys(c.bytes, false);
    EXPECT_EQ(Names(d), c.names) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.used, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeKeys, PrintableKeysCarryTheirTextOthersNone) {
  Decoded d = DecodeKeys("aé \r\x1b[A\x1bx", false);
  std::vector<std::string> texts;
  for (const KeyMsg& k : d.keys) texts.push_back(k.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "é", " ", "", "", ""}));
}

TEST(DecodeKeys, IncompleteTailWaitsUnlessFlushed) {
  struct Case {
    std::string bytes;
    std::vector<std::string> waiting;  // keys before the incomplete tail
    size_t used;
    std::vector<std::string> flushed;  // all keys when no more bytes come
  } cases[] = {
      {"\x1b", {}, 0, {"esc"}},
      {"a\x1b", {"a"}, 1, {"a", "esc"}},
      {"\x1b[", {}, 0, {"alt+["}},
      {"\x1b[1;", {}, 0, {}},
      {"\x1bO", {}, 0, {"alt+O"}},
      {"x\xc3", {"x"}, 1, {"x"}},
      {"\xe6\x97", {}, 0, {}},
  };
  for (const Case& c : cases) {
    Decoded waiting = DecodeKeys(c.bytes, false);
    EXPECT_EQ(Names(waiting), c.waiting) << testing::PrintToString(c.bytes);
    EXPECT_EQ(waiting.used, c.used) << testing::PrintToString(c.bytes);
    Decoded flushed = DecodeKeys(c.bytes, true);
    EXPECT_EQ(Names(flushed), c.flushed) << testing::PrintToString(c.bytes);
    EXPECT_EQ(flushed.used, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  // The rest of a split sequence completes it.
  EXPECT_EQ(Names(DecodeKeys(std::string("\x1b") + "[A", false)), std::vector<std::string>{"up"});
}

TEST(DecodeKeys, ArbitraryBytesNeverTypeControlCharacters) {
  // Whatever arrives (line noise, binary pasted into the terminal), typed text
  // holds only whole, printable UTF-8 characters and decoding always ends.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  static constexpr char kAlphabet[] = "\x1b[O;~1A\x7f\x03\r\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xc2\x9b\xff";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    size_t len = next() % 24;
    for (size_t i = 0; i < len; ++i) {
      bytes += (next() % 4 == 0) ? static_cast<char>(next() % 256) : alphabet[next() % alphabet.size()];
    }
    for (bool flush : {false, true}) {
      Decoded d = DecodeKeys(bytes, flush);
      ASSERT_LE(d.used, bytes.size());
      if (flush) {
        ASSERT_EQ(d.used, bytes.size()) << testing::PrintToString(bytes);
      }
      for (const KeyMsg& k : d.keys) {
        ASSERT_FALSE(k.name.empty());
        if (k.text.empty()) continue;
        EXPECT_EQ(DecodeKeys(k.text, true).keys.size(), 1u) << "one whole character: " << testing::PrintToString(k.text);
        for (unsigned char c : k.text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << testing::PrintToString(bytes);
        EXPECT_NE(k.text, "\xc2\x9b");
      }
    }
  }
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"⣾  Building space...", 20},
      {"\x1b[1;38;2;16;185;129m✓ done\x1b[0m", 6},
      {"日本", 4},
      {"e\xcc\x81", 1},  // e + combining acute
      {"a\tb", 9},
      {"> 🚀✅⚡⭐", 10},     // emoji outside the CJK blocks take two columns as well
      {"👍\xf0\x9f\x8f\xbd", 4},  // a skin tone modifier is a wide character of its own
      {"x\xe2\x80\x8by", 2},      // zero-width space
      {"a\xff" "b", 3},             // a broken byte shows as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(RowCount, WrapsLongLinesAtTheWidth) {
  std::vector<std::string> lines = {std::string(60, 'x'), "", std::string(30, 'y')};
  EXPECT_EQ(RowCount(lines, 100), 3);
  EXPECT_EQ(RowCount(lines, 30), 4);  // 2 + 1 + 1: a full-width line takes one row
  EXPECT_EQ(RowCount(lines, 29), 6);
  EXPECT_EQ(RowCount(lines, 0), 3);
}

TEST(Renderer, RedrawsInPlaceAndCountsRewrappedRows) {
  Renderer r;
  std::string line(60, 'x');
  EXPECT_EQ(r.Draw(line + "\nsecond\n", 100, 30), line + "\r\nsecond\r\n");
  EXPECT_EQ(r.Draw(line + "\nsecond\n", 100, 30), "") << "an unchanged view is not redrawn";
  // Same frame at 100 columns: three rows (the cursor sits on the empty last one).
  EXPECT_EQ(r.Draw("a\n", 100, 30), "\r\x1b[2A\x1b[Ja\r\n");
  // After a shrink to 25 columns the terminal re-wraps a 60-column line onto 3 rows.
  r.Draw(line + "\n", 100, 30);
  EXPECT_EQ(r.Draw("b\n", 25, 30), "\r\x1b[3A\x1b[Jb\r\n");
  EXPECT_EQ(r.Draw("b\n", 25, 30, /*force=*/true), "\r\x1b[1A\x1b[Jb\r\n");
}

TEST(Renderer, KeepsTheBottomOfATallFrameAndFinishesBelowIt) {
  Renderer r;
  EXPECT_EQ(r.Draw("1\n2\n3\n4", 80, 2), "3\r\n4");
  // The final frame ends with the cursor on a fresh line, shown again.
  EXPECT_EQ(r.Finish("done", 80, 2), "\r\x1b[1A\x1b[Jdone\r\n\x1b[?25h");
  Renderer r2;
  r2.Draw("x\n", 80, 24);
  EXPECT_EQ(r2.Finish("x\n", 80, 24), "\x1b[?25h");
}

TEST(Renderer, PrintsAboveTheFrameAndRedrawsItBelow) {
  Renderer r;
  r.Draw("⣾  Building space...\n", 80, 24);
  // The frame is erased, the text written with terminal line ends, and the
  // next Draw starts a fresh frame below the text even for an unchanged view.
  EXPECT_EQ(r.PrintAbove("vite v6\nbuilt\n", 80), "\r\x1b[1A\x1b[Jvite v6\r\nbuilt\r\n");
  EXPECT_EQ(r.Draw("⣾  Building space...\n", 80, 24), "⣾  Building space...\r\n");
  // Text without a final line end gets one; with nothing drawn nothing is erased.
  Renderer fresh;
  EXPECT_EQ(fresh.PrintAbove("partial", 80), "partial\r\n");
}

// A pseudo-terminal for running programs in-process.
class Pty {
 public:
  Pty() {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty failed";
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  void Type(std::string_view bytes) const { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  std::string Drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads the screen into `seen` until it holds `text`, for at most `timeout`;
  // true when it did. Lets a test type only after the program has shown that
  // it took the keys before, whatever the machine's load.
  bool WaitFor(std::string& seen, std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      seen += Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct Pong {
  int n;
};
struct Tock {};

// Records what it sees; quits on "q" or when a task answers 99.
struct Recorder {
  std::vector<std::string> keys;
  int width = 0;
  int pongs = 0;
  int ticks = 0;
  bool task_done = false;
  bool throw_on_x = false;

  Cmd Init() const {
    return Cmd::Batch({Cmd::Tick(std::chrono::milliseconds(5), Tock{}),
                       Cmd::Run([](std::stop_token) -> Msg { return Pong{-1}; })});
  }
  std::pair<Recorder, Cmd> Update(const Msg& msg) const {
    Recorder next = *this;
    if (const auto* k = msg.As<KeyMsg>()) {
      if (throw_on_x && k->name == "x") throw std::runtime_error("update failed");
      next.keys.push_back(k->name);
      if (k->name == "q") return {next, Cmd::Quit()};
    } else if (const auto* ws = msg.As<WindowSizeMsg>()) {
      next.width = ws->width;
    } else if (const auto* p = msg.As<Pong>()) {
      if (p->n == -1) next.task_done = true;
      else ++next.pongs;
    } else if (msg.As<Tock>() != nullptr) {
      ++next.ticks;
      if (next.ticks < 3) return {next, Cmd::Tick(std::chrono::milliseconds(5), Tock{})};
    }
    return {next, {}};
  }
  std::string View() const { return "keys " + std::to_string(keys.size()) + "\n"; }
};

// Ends `program` after `limit` unless the returned thread is dropped first:
// a program that misses its quit key fails its test instead of hanging it.
std::jthread QuitAfter(Program& program, std::chrono::seconds limit) {
  return std::jthread([&program, limit](std::stop_token stop) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!stop.stop_requested()) program.Quit();
  });
}

TEST(Program, RunsKeysTasksTicksAndMessagesFromOtherThreads) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);

  Program program({.input_fd = pty.slave(), .output_fd = pty.slave()});
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&program] {
      for (int i = 0; i < 50; ++i) program.Send(Pong{i});
    });
  }
  std::string screen;
  std::jthread typist([&pty, &screen] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pty.Type("a\x1b[Aé");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Type("\x1b");  // a lone ESC becomes esc after a short wait
    // Only once the program shows it took the esc key: typed while the ESC
    // still waits (a loaded machine), q would rightly make it alt+q.
    EXPECT_TRUE(pty.WaitFor(screen, "keys 4"));
    pty.Type("q");
  });
  std::jthread watchdog = QuitAfter(program, std::chrono::seconds(60));
  senders.clear();  // all sent before or while Run runs
  sys::Result<Recorder> result = program.Run(Recorder{});
  typist.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->keys, (std::vector<std::string>{"a", "up", "é", "esc", "q"}));
  EXPECT_EQ(result->pongs, 200);
  EXPECT_EQ(result->ticks, 3);
  EXPECT_TRUE(result->task_done);
  EXPECT_EQ(result->width, 80);

  screen += pty.Drain();
  EXPECT_NE(screen.find("\x1b[?25l"), std::string::npos);
  EXPECT_NE(screen.find("keys 5"), std::string::npos);
  EXPECT_EQ(screen.rfind("\x1b[?25h"), screen.size() - 6) << "the cursor is shown at the end";
  EXPECT_EQ(screen.find("\x1b[?1049h"), std::string::npos) << "never the alternate screen";

  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  program.Send(Pong{1});  // after the end: dropped, harmless
}

TEST(Program, RestoresTheTerminalWhenUpdateThrows) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  Program program({.input_fd = pty.slave(), .output_fd = pty.slave()});
  pty.Type("x");
  EXPECT_THROW(program.Run(Recorder{.throw_on_x = true}), std::runtime_error);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_NE(pty.Drain().rfind("\x1b[?25h"), std::string::npos);
}

TEST(Program, QuitFromAnotherThreadAndClosedInput) {
  {
    Pty pty;
    Program program({.input_fd = pty.slave(), .output_fd = pty.slave()});
    std::jthread quitter([&program] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      program.Quit();
    });
    EXPECT_TRUE(program.Run(Recorder{}));
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Program program({.input_fd = fds[0], .output_fd = fds[1]});
    sys::Result<Recorder> result = program.Run(Recorder{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "standard input is not a terminal");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Quits on "q"; the "x" key stalls the loop in Update, after telling the
// test that it has been read.
struct Staller {
  std::vector<std::string> keys;
  std::atomic<bool>* x_read = nullptr;

  Cmd Init() const { return {}; }
  std::pair<Staller, Cmd> Update(const Msg& msg) const {
    Staller next = *this;
    const auto* k = msg.As<KeyMsg>();
    if (k == nullptr) return {next, {}};
    next.keys.push_back(k->name);
    if (k->name == "x") {
      x_read->store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return {next, k->name == "q" ? Cmd::Quit() : Cmd{}};
  }
  std::string View() const { return "keys " + std::to_string(keys.size()) + "\n"; }
};

TEST(Program, LoneEscStaysEscWhenTheLoopIsLate) {
  // ESC arrives alone; the loop is busy well past the ESC wait; q comes while
  // it is. The ESC's wait ran out before q was read: esc, then q.
  Pty pty;
  Program program({.input_fd = pty.slave(), .output_fd = pty.slave()});
  std::atomic<bool> x_read{false};
  pty.Type("x\x1b");
  std::jthread typist([&pty, &x_read] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!x_read.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Type("q");
  });
  std::jthread watchdog = QuitAfter(program, std::chrono::seconds(30));
  sys::Result<Staller> result = program.Run(Staller{.x_read = &x_read});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->keys, (std::vector<std::string>{"x", "esc", "q"}));
}

TEST(Program, ExceptionInATaskReachesTheCallerOfRun) {
  // Escaping its thread it would abort the process with the terminal raw.
  struct Thrower {
    Cmd Init() const {
      return Cmd::Run([](std::stop_token) -> Msg { throw std::runtime_error("task failed"); });
    }
    std::pair<Thrower, Cmd> Update(const Msg&) const { return {*this, {}}; }
    std::string View() const { return "working\n"; }
  };
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  Program program({.input_fd = pty.slave(), .output_fd = pty.slave()});
  std::jthread watchdog = QuitAfter(program, std::chrono::seconds(30));
  EXPECT_THROW(program.Run(Thrower{}), std::runtime_error);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Records the number of every Pong; quits on the one numbered `last`.
struct Collector {
  int last = 0;
  std::vector<int> seen;

  Cmd Init() const { return {}; }
  std::pair<Collector, Cmd> Update(const Msg& msg) const {
    Collector next = *this;
    if (const auto* p = msg.As<Pong>()) {
      next.seen.push_back(p->n);
      if (p->n == last) return {next, Cmd::Quit()};
    }
    return {next, {}};
  }
  std::string View() const { return "pongs\n"; }
};

TEST(Program, DroppableMessagesBeyondTheBoundGiveWayToTheNewest) {
  Pty pty;
  Program program({.input_fd = pty.slave(), .output_fd = pty.slave(), .queue_capacity = 4});
  program.Send(Pong{0});  // not droppable: stays
  for (int i = 1; i <= 10; ++i) program.SendDroppable(Pong{i});
  sys::Result<Collector> result = program.Run(Collector{.last = 10});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->seen, (std::vector<int>{0, 8, 9, 10}));
}

TEST(Program, SendWaitsForRoomUntilTheLoopTakesOrEnds) {
  using namespace std::chrono_literals;
  {
    Pty pty;
    Program program({.input_fd = pty.slave(), .output_fd = pty.slave(), .queue_capacity = 2});
    program.Send(Pong{1});
    program.Send(Pong{2});
    auto third = std::async(std::launch::async, [&program] { program.Send(Pong{3}); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "a full queue makes Send wait";
    sys::Result<Collector> result = program.Run(Collector{.last = 3});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->seen, (std::vector<int>{1, 2, 3}));
  }
  {
    // A Run that fails at its start ends the wait as well.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Program program({.input_fd = fds[0], .output_fd = fds[1], .queue_capacity = 1});
    program.Send(Pong{1});
    auto second = std::async(std::launch::async, [&program] { program.Send(Pong{2}); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "a full queue makes Send wait";
    EXPECT_FALSE(program.Run(Collector{}));
    EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace norvane::tui
