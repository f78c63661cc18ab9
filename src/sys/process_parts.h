// The parts of the process and interruption layer that every platform
// shares: the registry of running children, the line splitter of captured
// output, the interface of a child's platform half, the signal numbers the
// layer itself sends, and PATH cleaning.
// Used only by sys/process.cc, sys/child.cc, sys/signals.cc and the
// platform files.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/process.h"

namespace norvane::sys::detail {

// The signal numbers the layer sends and records; every platform the tool
// runs on gives them these numbers (Windows reports ctrl+c and the ends of
// a group under them too).
inline constexpr int kSigInt = 2;
inline constexpr int kSigKill = 9;
inline constexpr int kSigTerm = 15;

// A child between its start and its reaping, as SignalRunning reaches it.
class RunningChild {
 public:
  // Sends `signal` to the child (its group when it has one). Called with
  // RegistryMutex held: it must not take a lock that is held while
  // Unregister is called.
  virtual void Signal(int signal) = 0;

 protected:
  ~RunningChild() = default;
};

// Held from a child's start to its registration and by SignalRunning, so that
// a signal reaches every child started so far and none that was reaped.
std::mutex& RegistryMutex();
// Adds a started child; the caller holds RegistryMutex.
void Register(RunningChild* child);
// Takes a child out before it is reaped; takes RegistryMutex itself.
void Unregister(RunningChild* child);

// The platform's name of a signal for DescribeExit ("killed"), or nullptr.
const char* SignalName(int signal);

// "<name>=<dirs>" with the empty entries of the `separator` separated list
// `dirs` dropped, or "" when none is left.
std::string CleanPathList(std::string_view name, std::string_view dirs, char separator);

// Splits a child's output into whole lines for a LineSink, in time linear in
// the output: only new bytes are searched, and a line is kept only up to
// kMaxLine bytes (the rest of it is read and dropped).
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}

  // Takes the next bytes of the output; whole lines go to the sink.
  void Feed(const char* data, size_t size);

  // Hands over a last line that has no line end.
  void Finish();

 private:
  const LineSink& sink_;
  std::string line_;       // the current line so far, at most kMaxLine bytes
  bool skipping_ = false;  // the current line was cut: drop it up to its end
};

using Clock = std::chrono::steady_clock;

// How long a child, or what is left of its group, gets between being asked
// to end and being ended.
inline constexpr auto kGrace = std::chrono::seconds(2);

// Where a Wait puts what the platform reads from a child's captured
// streams: into Finished::out / err, or line by line into a LineSink.
class Output {
 public:
  Output(Finished& finished, const LineSink& on_out, const LineSink& on_err);

  // Takes `size` bytes read from stream 0 (standard output) or 1 (standard error).
  void Take(int stream, const char* data, size_t size);

  // Hands over the last lines that have no line end.
  void Finish();

 private:
  Finished& finished_;
  std::optional<LineSplitter> lines_[2];
};

// The platform's half of a running child, under the one Child of
// sys/child.cc: the waiting, reading, asking and ending it is made of.
class ChildPlatform : public RunningChild {
 public:
  virtual ~ChildPlatform() = default;

  // Waits until the child exits, output arrives (read into `out`), Wake is
  // called or `deadline` passes (none: no limit). False when waiting cannot
  // go on (the platform's wait failed): the child then counts as exited.
  virtual bool WaitForEvent(std::optional<Clock::time_point> deadline, Output& out) = 0;
  // Reads what the pipes hold now into `out` without waiting for more; a
  // bounded amount, so that a writer outside the group cannot keep it going.
  virtual void Drain(Output& out) = 0;
  // Ends a WaitForEvent under way on another thread (or the next one).
  virtual void Wake() = 0;
  // Whether the child has exited; it stays unreaped, so that its pid and
  // group id cannot be reused while the rest of the group is ended.
  virtual bool Exited() = 0;
  // Whether anything of the child's own group but itself is still alive.
  virtual bool GroupAlive() = 0;
  // Asks the child (its group when it has one) to end: SIGTERM or
  // ctrl+break. False when it cannot be asked and only ending it is left.
  virtual bool AskToEnd() = 0;
  // Ends the child (its group) at once: SIGKILL or the end of its job.
  virtual void End() = 0;
  // Closes the pipes; what a read under way got still goes to `out`.
  virtual void ClosePipes(Output& out) = 0;
  // Waits for the exited child and fills in how it ended; the neutral half
  // has taken it out of the registry.
  virtual void Reap(Finished& f) = 0;
};

}  // namespace norvane::sys::detail

namespace norvane::sys {

// What a Child holds: its platform half and the state the neutral half keeps.
struct Child::State {
  std::unique_ptr<detail::ChildPlatform> platform;
  ProcessId pid = 0;

  std::mutex mu;  // guards reaped and kill_at
  bool reaped = false;
  std::optional<detail::Clock::time_point> kill_at;  // when Kill's end of the child is due

  std::mutex wait_mu;  // one Wait at a time; holds the cached result
  std::optional<Finished> done;
};

}  // namespace norvane::sys

namespace norvane::sys::detail {

// Ends the interruption: InterruptSignal is 0 again, the escalation stops and
// later InterruptToken calls return a fresh token.
void ClearInterrupt();

}  // namespace norvane::sys::detail
