// Interruption while children run: SIGINT and SIGTERM are forwarded to the
// children of the process layer and remembered, so that the command ends them,
// restores the terminal and exits with its own error line instead of dying.
#pragma once

namespace norvane::sys {

// The interrupting signal received (SIGINT or SIGTERM) since start, or 0.
int InterruptSignal();

// Remembers `signal` as the interruption (async-signal-safe).
void NoteInterrupt(int signal);

// While alive, SIGINT and SIGTERM are taken by a thread of their own (blocked
// in the constructing thread and in threads it starts later): each is
// remembered and forwarded to the running children (SignalChildren). Create it
// before starting other threads.
class InterruptForwarding {
 public:
  InterruptForwarding();
  ~InterruptForwarding();
  InterruptForwarding(const InterruptForwarding&) = delete;
  InterruptForwarding& operator=(const InterruptForwarding&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace norvane::sys
