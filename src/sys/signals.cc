#include "sys/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "sys/process.h"

namespace norvane::sys {

namespace {

std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int InterruptSignal() { return g_interrupt.load(std::memory_order_relaxed); }

void NoteInterrupt(int signal) {
  int none = 0;
  g_interrupt.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

// The signals are taken synchronously with sigwait rather than by a handler:
// a handler may not run while the main thread sits in a blocking wait under
// some runtimes, and forwarding must not depend on that.
struct InterruptForwarding::State {
  sigset_t old_mask;
  std::atomic<bool> stopping{false};
  std::thread waiter;
};

InterruptForwarding::InterruptForwarding() : state_(new State) {
  sigset_t set = InterruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &state_->old_mask);
  State* s = state_;
  s->waiter = std::thread([s, set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (s->stopping.load()) return;
      SignalChildren(sig);  // notes the interruption too
    }
  });
}

InterruptForwarding::~InterruptForwarding() {
  state_->stopping.store(true);
  ::pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
  // A signal that arrived meanwhile is still pending: take it here, so that
  // unblocking does not end the process with it.
  sigset_t set = InterruptSet();
  timespec zero{};
  for (int sig; (sig = ::sigtimedwait(&set, nullptr, &zero)) > 0;) NoteInterrupt(sig);
  ::pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
  delete state_;
}

}  // namespace norvane::sys
