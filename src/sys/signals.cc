#include "sys/signals.h"

#include <signal.h>

#include <atomic>

#include "sys/process.h"

namespace norvane::sys {

namespace {

std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction g_old_int;
struct sigaction g_old_term;

void OnInterrupt(int signal) {
  // SignalChildren notes the interruption too.
  SignalChildren(signal);
}

}  // namespace

int InterruptSignal() { return g_interrupt.load(std::memory_order_relaxed); }

void NoteInterrupt(int signal) {
  int none = 0;
  g_interrupt.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

InterruptForwarding::InterruptForwarding() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptForwarding::~InterruptForwarding() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

}  // namespace norvane::sys
