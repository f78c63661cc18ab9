#include "sys/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "sys/process_parts.h"

namespace norvane::sys {

namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// The signals are taken synchronously with sigwait rather than by a handler:
// a handler may not run while the main thread sits in a blocking wait under
// some runtimes, and forwarding must not depend on that.
struct InterruptForwarding::State {
  sigset_t old_mask;
  std::atomic<bool> stopping{false};
  std::thread waiter;
};

InterruptForwarding::InterruptForwarding() : state_(std::make_unique<State>()) {
  sigset_t set = InterruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &state_->old_mask);
  State* s = state_.get();
  s->waiter = std::thread([s, set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (s->stopping.load()) return;
      InterruptChildren(sig);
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
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
  detail::ClearInterrupt();
}

}  // namespace norvane::sys
