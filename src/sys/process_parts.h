// The parts of the process and interruption layer that every platform
// shares: the registry of running children, the line splitter of captured
// output, the signal numbers the layer itself sends, and PATH cleaning.
// Used only by sys/process.cc, sys/signals.cc and the platform files.
#pragma once

#include <mutex>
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

// Ends the interruption: InterruptSignal is 0 again, the escalation stops and
// later InterruptToken calls return a fresh token.
void ClearInterrupt();

}  // namespace norvane::sys::detail
