#include "tui/program.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "tui/key.h"
#include "tui/render.h"

namespace norvane::tui {

namespace {

using Clock = std::chrono::steady_clock;

// How long a lone ESC (or a cut-off sequence) waits for the rest of an
// escape sequence before it counts as the esc key.
constexpr auto kEscWait = std::chrono::milliseconds(50);

struct QuitMsg {};

struct PrintMsg {
  std::string text;
};

// An exception that escaped a task; Run rethrows it on its own thread.
struct TaskFailedMsg {
  std::exception_ptr error;
};

// The size of the terminal on `fd` as a message.
WindowSizeMsg WindowSize(int fd) {
  sys::TerminalSize size = sys::TerminalSizeOf(fd);
  return {size.width, size.height};
}

}  // namespace

struct Program::State {
  ProgramOptions options;
  std::optional<sys::WakePipe> wake;  // none when the system had no descriptors left

  // One queued message; `droppable` when it came from SendDroppable.
  struct Queued {
    Queued(Msg m, bool d = false) : msg(std::move(m)), droppable(d) {}  // NOLINT: implicit on purpose
    Msg msg;
    bool droppable;
  };

  std::mutex mu;  // guards queue, running and finished
  // Room in the queue, or the end of Run: what a waiting Send waits for.
  std::condition_variable room;
  // What the loop has still to handle. Other threads add to it only while it
  // holds fewer than options.queue_capacity messages; the loop's own keys,
  // timers and sizes always go in, since it must never wait for itself.
  std::deque<Queued> queue;
  bool running = false;  // between the start of Run and its end
  bool finished = false;

  // Ends Run for the other threads: waiting sends return, later ones drop
  // their message. Called on every way out of Loop and by the destructor.
  void Finish() {
    {
      std::lock_guard lock(mu);
      running = false;
      finished = true;
    }
    room.notify_all();
  }

  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Running> tasks;  // touched only by the thread in Run

  struct Timer {
    Clock::time_point due;
    uint64_t seq;
    Msg msg;
  };
  std::vector<Timer> timers;
  uint64_t timer_seq = 0;

  void Wake() {
    if (wake) wake->Wake();
  }

  void ReapTasks() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it = tasks.erase(it);  // joins a thread that has already finished
      } else {
        ++it;
      }
    }
  }

  void StopTasks() {
    for (Running& r : tasks) r.thread.request_stop();
    tasks.clear();  // joins
  }
};

Program::Program(ProgramOptions options) : state_(std::make_unique<State>()) {
  state_->options = options;
  if (auto pipe = sys::WakePipe::Create()) state_->wake = std::move(*pipe);
}

Program::~Program() {
  state_->Finish();
  state_->StopTasks();
}

void Program::Send(Msg msg) { Enqueue(std::move(msg), false); }

void Program::SendDroppable(Msg msg) { Enqueue(std::move(msg), true); }

void Program::Enqueue(Msg msg, bool droppable) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    const size_t capacity = std::max<size_t>(s.options.queue_capacity, 1);
    if (droppable && !s.finished && s.queue.size() >= capacity) {
      auto oldest = std::find_if(s.queue.begin(), s.queue.end(), [](const State::Queued& q) { return q.droppable; });
      if (oldest == s.queue.end()) return;
      s.queue.erase(oldest);
    }
    s.room.wait(lock, [&] { return s.finished || s.queue.size() < capacity; });
    if (s.finished) return;
    s.queue.push_back({std::move(msg), droppable});
  }
  s.Wake();
}

void Program::Quit() { Send(QuitMsg{}); }

bool Program::Print(std::string text) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    const size_t capacity = std::max<size_t>(s.options.queue_capacity, 1);
    s.room.wait(lock, [&] { return !s.running || s.queue.size() < capacity; });
    if (!s.running) return false;
    s.queue.push_back({PrintMsg{std::move(text)}});
  }
  s.Wake();
  return true;
}

base::Status Program::Loop(const Hooks& hooks) {
  State& s = *state_;
  const int in = s.options.input_fd;
  const int out = s.options.output_fd;
  // Whatever way Loop ends (an error, an exception from Update or a task),
  // no other thread is left waiting to send.
  struct Finisher {
    State& s;
    ~Finisher() { s.Finish(); }
  } finisher{s};
  if (!s.wake) return base::Fail("could not start the terminal UI: no pipe");
  std::fflush(stdout);

  base::Result<std::unique_ptr<sys::RawMode>> raw = sys::RawMode::Enter(in, out, s.wake->write_fd());
  if (!raw) return base::Unexpected(raw.error());
  const int size_fd = sys::IsTerminal(out) ? out : in;
  WindowSizeMsg size = WindowSize(size_fd);

  // Starts what a command asks for; returns true when it asks to quit.
  std::function<bool(const Cmd&)> execute = [&](const Cmd& cmd) -> bool {
    switch (cmd.kind()) {
      case Cmd::Kind::kNone:
        return false;
      case Cmd::Kind::kQuit:
        return true;
      case Cmd::Kind::kBatch: {
        bool quit = false;
        for (const Cmd& c : cmd.batch()) quit = execute(c) || quit;
        return quit;
      }
      case Cmd::Kind::kTick:
        s.timers.push_back({Clock::now() + cmd.after(), s.timer_seq++, cmd.msg()});
        return false;
      case Cmd::Kind::kTask: {
        auto done = std::make_shared<std::atomic<bool>>(false);
        Task task = cmd.task();
        s.tasks.push_back({done, std::jthread([this, done, task](std::stop_token stop) {
                             Msg result;
                             try {
                               result = task(stop);
                             } catch (...) {
                               result = TaskFailedMsg{std::current_exception()};
                             }
                             if (!result.empty()) Send(std::move(result));
                             done->store(true);
                           })});
        return false;
      }
    }
    return false;
  };

  Renderer renderer;
  std::string pending;  // input bytes that do not make a whole key yet
  std::optional<Clock::time_point> esc_deadline;
  base::Status result;
  bool quit = false;
  bool force_draw = false;

  // Queued first, so Update sees the size before any key.
  {
    std::lock_guard lock(s.mu);
    s.queue.push_front({size});
    s.running = true;
  }
  sys::WriteTerminal(out, Renderer::Start());
  quit = execute(hooks.init());

  auto enqueue_keys = [&](bool flush) {
    Decoded d = DecodeKeys(pending, flush);
    pending.erase(0, d.used);
    std::lock_guard lock(s.mu);
    for (KeyMsg& k : d.keys) s.queue.push_back({std::move(k)});
  };

  while (!quit) {
    // Handle everything queued so far, then draw once.
    while (!quit) {
      Msg msg;
      {
        std::lock_guard lock(s.mu);
        if (s.queue.empty()) break;
        msg = std::move(s.queue.front().msg);
        s.queue.pop_front();
      }
      s.room.notify_all();
      if (msg.As<QuitMsg>() != nullptr) {
        quit = true;
        break;
      }
      if (const auto* failed = msg.As<TaskFailedMsg>()) std::rethrow_exception(failed->error);
      if (const auto* print = msg.As<PrintMsg>()) {
        sys::WriteTerminal(out, renderer.PrintAbove(print->text, size.width));
        force_draw = true;
        continue;
      }
      if (const auto* ws = msg.As<WindowSizeMsg>()) {
        size = *ws;
        force_draw = true;
      }
      quit = execute(hooks.update(msg));
    }
    if (quit) break;
    sys::WriteTerminal(out, renderer.Draw(hooks.view(), size.width, size.height, force_draw));
    force_draw = false;
    s.ReapTasks();

    // Wait for input, a wake-up or the next timer.
    auto now = Clock::now();
    std::optional<Clock::time_point> next = esc_deadline;
    for (const auto& t : s.timers) {
      if (!next || t.due < *next) next = t.due;
    }
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::max<decltype(ms)>(ms, 0));
    }
    const int fds[2] = {s.wake->read_fd(), in};
    bool ready[2] = {false, false};
    if (base::Status waited = sys::WaitReadable(fds, timeout, ready); !waited) {
      result = base::Unexpected(waited.error());
      break;
    }
    if (ready[0]) s.wake->Drain();
    if (sys::RawMode::TakeResize()) {
      std::lock_guard lock(s.mu);
      s.queue.push_back({WindowSize(size_fd)});
    }
    if (ready[1]) {
      char buf[256];
      std::ptrdiff_t got = sys::ReadInput(in, buf, sizeof buf);
      if (got == sys::kNothingYet) continue;
      if (got == 0) {
        result = base::Fail("terminal input closed");
        break;
      }
      // A lone ESC whose wait ran out while the loop was busy is the esc key:
      // what is read now came later and must not make it alt+<key>.
      if (esc_deadline && Clock::now() >= *esc_deadline) enqueue_keys(true);
      pending.append(buf, static_cast<size_t>(got));
      enqueue_keys(false);
      esc_deadline.reset();
      if (!pending.empty()) esc_deadline = Clock::now() + kEscWait;
    }
    now = Clock::now();
    if (esc_deadline && now >= *esc_deadline) {
      enqueue_keys(true);
      esc_deadline.reset();
    }
    // Due timers fire in the order they are due, then in the order set.
    std::vector<State::Timer> due;
    for (auto it = s.timers.begin(); it != s.timers.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = s.timers.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(),
              [](const State::Timer& a, const State::Timer& b) { return std::tie(a.due, a.seq) < std::tie(b.due, b.seq); });
    std::lock_guard lock(s.mu);
    for (auto& t : due) s.queue.push_back({std::move(t.msg)});
  }

  s.Finish();
  {
    std::lock_guard lock(s.mu);
    // Text handed to Print before the end still appears, above the last view.
    for (const State::Queued& queued : s.queue) {
      if (const auto* print = queued.msg.As<PrintMsg>()) sys::WriteTerminal(out, renderer.PrintAbove(print->text, size.width));
    }
    s.queue.clear();
  }
  sys::WriteTerminal(out, renderer.Finish(hooks.view(), size.width, size.height));
  raw->reset();  // the terminal is cooked again before waiting for tasks
  s.StopTasks();
  s.timers.clear();
  return result;
}

}  // namespace norvane::tui
