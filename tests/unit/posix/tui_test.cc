// Program cases that only a POSIX system can hold: each runs in-process on
// a pseudo-terminal (or on a pipe, which is no terminal) and compares the
// terminal modes before and after.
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
  base::Result<Recorder> result = program.Run(Recorder{});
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
  EXPECT_THROW((void)program.Run(Recorder{.throw_on_x = true}), std::runtime_error);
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
    base::Result<Recorder> result = program.Run(Recorder{});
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
  base::Result<Staller> result = program.Run(Staller{.x_read = &x_read});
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
  EXPECT_THROW((void)program.Run(Thrower{}), std::runtime_error);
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
  base::Result<Collector> result = program.Run(Collector{.last = 10});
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
    base::Result<Collector> result = program.Run(Collector{.last = 3});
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
