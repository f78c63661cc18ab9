// Child processes: a builder (program found on PATH, arguments one by one,
// working folder, output wiring, own process group), Run to wait, Start for a
// handle with Wait and Kill. Standard input is always the null device.
// sys/posix/process.cc spawns with posix_spawn, sys/win32/process.cc with
// CreateProcessW; the Child itself (Wait's loop, Kill's deadline, the drain,
// the reaping) is written once in sys/child.cc over the platform's half
// (detail::ChildPlatform in sys/process_parts.h), and the rest both share is
// in sys/process.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/os_error.h"

namespace norvane::sys {

// A process id, wide enough for every platform's.
using ProcessId = std::int64_t;

// The signal of ctrl+c, for InterruptChildren and Child::Signal.
extern const int kInterruptSignal;

// Where a child's standard output or standard error goes.
enum class Stream {
  kInherit,  // the tool's own stream
  kCapture,  // a pipe, read into Finished::out / err (or handed to a LineSink)
  kDiscard,  // /dev/null
  kStdout,   // standard error only: the same place as standard output (2>&1)
};

// What a finished child left: its captured output and how it ended.
struct Finished {
  std::string out;     // captured standard output (kCapture), with kStdout stderr mixed in
  std::string err;     // captured standard error (kCapture)
  int exit_code = -1;  // the exit status, -1 when killed by a signal or never started
  int signal = 0;      // the ending signal, 0 when it exited
  Status status;       // success on exit status 0, else "exit status 3", "signal: killed" or the start error

  bool ok() const { return status.has_value(); }
};

class Child;

// Takes one or more whole lines of a child's output, each ending in "\n"; a
// line longer than kMaxLine bytes is cut there and ends in "…".
using LineSink = std::function<void(std::string_view lines)>;

// The longest line a LineSink is given, in bytes before the "…".
inline constexpr size_t kMaxLine = 64 * 1024;

// A prepared child process. Builder methods return *this.
class Process {
 public:
  explicit Process(std::string program);

  // Appends one argument.
  Process& Arg(std::string arg);
  // Appends several arguments in order.
  Process& Args(const std::vector<std::string>& args);
  // Sets the working folder ("" = the tool's own).
  Process& Dir(std::string dir);
  // Wires standard output (kInherit by default; kStdout is not allowed here).
  Process& Stdout(Stream s);
  // Wires standard error (kInherit by default).
  Process& Stderr(Stream s);
  // Sets one variable of the child's environment ("NAME=value"), which is
  // otherwise the tool's own.
  Process& Env(std::string entry);
  // Starts the child as the leader of a new process group, so that Kill and
  // interruptions reach everything it starts, and whatever of the group is
  // left when the leader exits is ended. Such a child gets no ctrl+c from the
  // terminal itself: keep an InterruptForwarding (sys/signals.h) alive.
  Process& OwnGroup(bool on = true);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::string& dir() const { return dir_; }
  Stream stdout_mode() const { return out_; }
  Stream stderr_mode() const { return err_; }
  bool own_group() const { return own_group_; }

  // Starts the child. Errors: `exec: "bun": executable file not found in $PATH`,
  // "chdir <dir>: no such file or directory", "fork/exec <path>: <reason>",
  // and "interrupted" once the tool has been interrupted (sys/signals.h).
  Result<Child> Start() const;

  // Starts the child and waits for it; a start failure is reported in the
  // returned status like a failed run.
  Finished Run() const;

  // Starts the child in a session of its own with its three standard streams
  // on /dev/null and returns at once, for a program that may outlive the tool
  // (a web browser). The child is never waited for, signalled or interrupted
  // by this layer; a thread of its own reaps it when it ends. Output wiring
  // and OwnGroup do not apply. Errors as Start.
  Status StartDetached() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string dir_;
  Stream out_ = Stream::kInherit;
  Stream err_ = Stream::kInherit;
  bool own_group_ = false;
  std::vector<std::string> env_;
};

// A running child. Wait and Kill may be called from different threads; the
// destructor kills a child that was neither waited for nor killed.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's process id.
  ProcessId pid() const;

  // Waits for the child to exit, reading the captured streams meanwhile (both
  // at once, so neither pipe can fill up), then takes what is left in the
  // pipes without waiting for their other ends: a helper that keeps a pipe
  // open does not hold the wait up. With its own group, the rest of the group
  // is then ended (SIGTERM, 2 s, SIGKILL) before the leader is reaped.
  // With `on_lines`, captured standard output goes there line by line instead
  // of into Finished::out, and with `on_err_lines` captured standard error
  // goes there instead of into Finished::err. Later calls return the same result.
  Finished Wait(const LineSink& on_lines = nullptr, const LineSink& on_err_lines = nullptr);

  // Ends the child: SIGTERM to it (its group when it has one), SIGKILL after
  // 2 s; returns once it is reaped (by this call or by a Wait on another
  // thread). Harmless when it has already ended.
  void Kill();

 private:
  friend class Process;
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Looks `name` up on PATH (a name with a slash is taken as it is). Returns the
// executable's path, or `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// The PATH entry a child gets for `entry` ("PATH=a::b:"): "PATH=a:b". An
// empty folder name means the working folder to execvp and to the programs a
// child starts ("#!/usr/bin/env node"), so that a `node` lying in the project
// would run; every one is dropped. "" when no folder is left: the child then
// gets no PATH, and its own default search path applies.
std::string ChildPath(std::string_view entry);

// Sends `signal` to every child of this layer that has not been reaped (its
// group when it has its own, else its pid); returns how many there are.
// Callable from any thread, not from a signal handler.
int SignalRunning(int signal);

// The text of an exit: "exit status 3", "signal: killed", "signal: interrupt".
std::string DescribeExit(int exit_code, int signal);

}  // namespace norvane::sys
