// Interruption while children run: SIGINT and SIGTERM are forwarded to the
// children of the process layer and remembered, so that the command ends them,
// restores the terminal and exits with its own error line instead of dying.
#pragma once

namespace norvane::sys {

// The interrupting signal received (SIGINT or SIGTERM) since start, or 0.
int InterruptSignal();

// Remembers `signal` as the interruption (async-signal-safe).
void NoteInterrupt(int signal);

// While alive, SIGINT and SIGTERM are caught: each is remembered and forwarded
// to the running children (SignalChildren). The previous handlers come back
// when it ends.
class InterruptForwarding {
 public:
  InterruptForwarding();
  ~InterruptForwarding();
  InterruptForwarding(const InterruptForwarding&) = delete;
  InterruptForwarding& operator=(const InterruptForwarding&) = delete;
};

}  // namespace norvane::sys
