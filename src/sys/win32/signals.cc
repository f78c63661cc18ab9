// Interruption on Windows: console control events instead of signals. The
// system runs the handler on a thread of its own, where InterruptChildren
// may be called directly.
#include "sys/signals.h"

#include "sys/win32/console_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/process_parts.h"

namespace norvane::sys {

namespace {

// The forwardings alive, and the condition a closing console waits on.
struct Forwarding {
  std::mutex mu;
  std::condition_variable ended;
  int alive = 0;
};

Forwarding& TheForwarding() {
  static auto* forwarding = new Forwarding;  // never destroyed: the handler thread may outlive main
  return *forwarding;
}

// Time a closing console is held for the command to end its children; the
// system ends the tool after about 5 s anyway.
constexpr auto kCloseHold = std::chrono::milliseconds(4500);

BOOL WINAPI OnConsoleEvent(DWORD event) { return win::TakeConsoleEvent(event); }

}  // namespace

BOOL win::TakeConsoleEvent(DWORD event) {
  Forwarding& f = TheForwarding();
  {
    std::lock_guard lock(f.mu);
    if (f.alive == 0) return FALSE;
  }
  switch (event) {
    case CTRL_C_EVENT:
      InterruptChildren(detail::kSigInt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      InterruptChildren(detail::kSigTerm);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      InterruptChildren(detail::kSigTerm);
      // Returning lets the system end the tool at once: give the command
      // the time to end its children and restore the terminal first.
      std::unique_lock lock(f.mu);
      f.ended.wait_for(lock, kCloseHold, [&] { return f.alive == 0; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A write to a closed pipe fails with an error on Windows (EPIPE through the
// C runtime) and raises no signal: nothing to ignore.
void IgnoreBrokenPipe() {}

struct InterruptForwarding::State {};

InterruptForwarding::InterruptForwarding() : state_(std::make_unique<State>()) {
  Forwarding& f = TheForwarding();
  {
    std::lock_guard lock(f.mu);
    ++f.alive;
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptForwarding::~InterruptForwarding() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  Forwarding& f = TheForwarding();
  {
    std::lock_guard lock(f.mu);
    --f.alive;
  }
  f.ended.notify_all();
  detail::ClearInterrupt();
}

}  // namespace norvane::sys
