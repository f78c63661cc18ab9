// Interruption while children run: SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// forwarded to the children of the process layer and remembered, so that the
// command ends them, restores the terminal and exits with its own error line
// instead of dying and leaving them behind.
// The signal numbers are the platform's (SIGINT and so on); this header
// itself needs no platform header.
#pragma once

#include <memory>
#include <stop_token>

namespace norvane::sys {

// Ignores SIGPIPE for the whole process, so that a write to a closed pipe
// (`norvane publish | head -3`) fails with EPIPE and takes the ordinary error
// path instead of ending the process on the spot. Children still start with
// the default disposition (Process resets every signal).
void IgnoreBrokenPipe();

// The first interrupting signal received since the forwarding began, or 0.
// While it is set, Process::Start refuses to start children.
int InterruptSignal();

// The one way an interruption reaches the code above this layer: a stop
// token raised when the first interrupting signal arrives, before any child
// is sent it. Checked between steps (stop_requested), handed to copies,
// HTTP transfers and waits on a condition variable or queue. Once the
// forwarding ends, later calls return a fresh token (a token already handed
// out stays raised).
std::stop_token InterruptToken();

// Waits until an interrupting signal arrives (true) or `stop` is raised
// first (false); returns at once when either happened already.
bool WaitForInterrupt(std::stop_token stop);

// Interrupts the running children: sends `signal` to each (its group when it
// has its own) at once, then, to those still running, SIGTERM after 2 s (when
// `signal` was SIGINT) and SIGKILL 2 s later, so that no child can keep the
// tool waiting. Every call is forwarded, a second one too. Remembers `signal`
// (InterruptSignal). Callable from any thread, not from a signal handler.
void InterruptChildren(int signal);

// While alive, the interrupting signals are taken by a thread of their own
// (blocked in the constructing thread and in threads it starts later) and
// handed to InterruptChildren. Create it before starting other threads. Its
// end also ends the interruption: InterruptSignal is 0 again.
class InterruptForwarding {
 public:
  InterruptForwarding();
  ~InterruptForwarding();
  InterruptForwarding(const InterruptForwarding&) = delete;
  InterruptForwarding& operator=(const InterruptForwarding&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norvane::sys
