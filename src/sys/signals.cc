// The platform-neutral half of interruption: the recorded signal, the token
// and its waiters, and the escalation that ends children which do not stop.
// How the signals arrive is the platform's (InterruptForwarding).
#include "sys/signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "sys/process.h"
#include "sys/process_parts.h"

namespace norvane::sys {

namespace {

using detail::Clock;
// Time a child gets after each signal before the next, harder one.
using detail::kGrace;
using detail::kSigInt;
using detail::kSigKill;
using detail::kSigTerm;

std::atomic<int> g_interrupt{0};

// The interrupt source for waits: the token raised with the first signal and
// the condition WaitForInterrupt sleeps on. Never destroyed, like the ladder.
struct Source {
  std::mutex mu;  // guards stop
  std::condition_variable_any cv;
  std::stop_source stop;
};

Source& TheSource() {
  static auto* source = new Source;
  return *source;
}

// Raises the token and wakes the waiters; called once per interruption,
// with the ladder's lock held (the token's callbacks never take it).
void WakeWaiters() {
  Source& s = TheSource();
  std::stop_source raised;
  {
    std::lock_guard lock(s.mu);
    raised = s.stop;
  }
  // Outside the lock: the token's callbacks run on this thread.
  raised.request_stop();
  {
    // Taken once, so that a waiter between its test and its sleep cannot
    // miss the notification.
    std::lock_guard lock(s.mu);
  }
  s.cv.notify_all();
}

// How hard a signal ends a child: SIGINT asks, SIGKILL cannot be refused.
int Rank(int sig) { return sig == kSigInt ? 1 : sig == kSigKill ? 3 : 2; }

// The escalation: the hardest signal sent so far and when. One thread,
// started with the first interruption, sends the next signal when the grace
// time has passed and children are still running. Never destroyed, since that
// thread may still wait when the process exits.
struct Ladder {
  std::mutex mu;
  std::condition_variable cv;
  int level = 0;  // 0 = no interruption going on
  Clock::time_point sent;
  uint64_t generation = 0;  // bumped by every interruption and by Clear
  bool started = false;

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return level != 0; });
      uint64_t seen = generation;
      if (cv.wait_until(lock, sent + kGrace, [&] { return generation != seen; })) continue;
      int next = level == kSigInt ? kSigTerm : kSigKill;
      sent = Clock::now();
      level = SignalRunning(next) > 0 ? next : 0;
    }
  }
};

Ladder& TheLadder() {
  static auto* ladder = new Ladder;
  return *ladder;
}

}  // namespace

void detail::ClearInterrupt() {
  Ladder& l = TheLadder();
  std::lock_guard lock(l.mu);
  l.level = 0;
  ++l.generation;
  g_interrupt.store(0);
  l.cv.notify_all();
  Source& s = TheSource();
  std::lock_guard source_lock(s.mu);
  s.stop = std::stop_source();
}

int InterruptSignal() { return g_interrupt.load(); }

std::stop_token InterruptToken() {
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  return s.stop.get_token();
}

bool WaitForInterrupt(std::stop_token stop) {
  Source& s = TheSource();
  std::unique_lock lock(s.mu);
  return s.cv.wait(lock, stop, [] { return InterruptSignal() != 0; });
}

void InterruptChildren(int signal) {
  Ladder& l = TheLadder();
  {
    std::lock_guard lock(l.mu);
    int none = 0;
    // The token is raised before any child gets the signal, so that a
    // handler that sees a child end by it finds the interruption too.
    if (g_interrupt.compare_exchange_strong(none, signal)) WakeWaiters();
    int running = SignalRunning(signal);
    if (running > 0 && (l.level == 0 || Rank(signal) >= Rank(l.level))) {
      l.level = signal;
      l.sent = Clock::now();
    }
    ++l.generation;
    if (!l.started) {
      l.started = true;
      std::thread([&l] { l.Loop(); }).detach();
    }
    l.cv.notify_all();
  }
}

}  // namespace norvane::sys
