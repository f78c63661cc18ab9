// The standard streams and the terminal: whether a stream is a terminal, its
// size, raw mode with a guard that restores it on every way out (normal end,
// exception, SIGINT/SIGTERM/SIGHUP), resize notification, and the waking and
// waiting a terminal loop needs. sys/posix/terminal.cc and
// sys/win32/terminal.cc implement it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "sys/fs.h"
#include "sys/os_error.h"

namespace norvane::sys {

// The standard descriptors.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// Opens /dev/null on each standard descriptor that is closed, so that a file
// the tool opens later never takes its place (status lines would land in
// it); read-only, so writes to it still fail as they did on the closed one.
void HoldStandardDescriptors();

// Sends standard output to standard error for the rest of the process: the
// tool's own writes to it and those of every child it starts from now on.
// Returns a new descriptor on the original standard output that no child
// inherits, for one document that a script reads there. Error: "dup: ...".
Result<int> DivertStandardOutput();

// Writes all of `data` to `fd`, a descriptor that DivertStandardOutput
// returned. Error: "could not write to standard output: <cause>".
Status WriteStandardOutput(int fd, std::string_view data);

// True when `fd` is a terminal.
bool IsTerminal(int fd);

// A terminal's size in character cells; 0 when unknown.
struct TerminalSize {
  int width = 0;
  int height = 0;
};

// The size of the terminal on `fd`, or {0, 0} when unknown.
TerminalSize TerminalSizeOf(int fd);

// While alive: the input terminal is in raw mode (no echo, no line editing,
// ctrl+c and enter arrive as bytes 3 and '\r'; output processing stays as it
// was, so child processes that write to the terminal print as usual), a
// resize writes one byte to `wake_fd`, and SIGINT, SIGTERM and SIGHUP restore
// the terminal and show the cursor before the previous handling of the
// signal goes on (by default: the process ends with that signal). Only one
// may exist at a time.
class RawMode {
 public:
  // Switches `in_fd` to raw mode. Errors: "standard input is not a terminal",
  // a failed tcgetattr/tcsetattr, or another RawMode being active.
  static Result<std::unique_ptr<RawMode>> Enter(int in_fd, int out_fd, int wake_fd);

  // Restores the terminal settings, shows the cursor and puts the previous
  // signal handlers back.
  ~RawMode();

  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // True once a resize was signalled since the last call.
  static bool TakeResize();

 private:
  RawMode() = default;
};

// A pipe that wakes a loop waiting in WaitReadable, from any thread and from
// a signal handler; both ends are non-blocking. (On Windows the ends are
// descriptors that stand for an event, which WaitReadable waits on.)
class WakePipe {
 public:
  // Error: "pipe: ..." when the system has no descriptors left.
  static Result<WakePipe> Create();
  WakePipe(WakePipe&& other) noexcept;
  WakePipe& operator=(WakePipe&& other) noexcept;
  // Closes both ends.
  ~WakePipe();
  // Makes the read end readable.
  void Wake() const;
  // Takes every pending wake-up.
  void Drain() const;
  // The end to wait on.
  int read_fd() const;
  // The end a signal handler writes one byte to.
  int write_fd() const;

 private:
  struct Impl;  // the ends, per platform
  explicit WakePipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits until one of `fds` can be read (or has closed or failed) or
// `timeout_ms` pass (negative: no limit), and marks them in `ready` (as long
// as `fds`). A signal arriving ends the wait early with nothing marked.
// Error: "poll: ...".
Status WaitReadable(std::span<const int> fds, int timeout_ms, std::span<bool> ready);

// ReadInput's answer when nothing was there to read after all.
inline constexpr std::ptrdiff_t kNothingYet = -1;

// Reads what is waiting on the input `fd` into `buf`: the bytes read, 0 when
// the input has closed or failed, kNothingYet when nothing is there after all.
std::ptrdiff_t ReadInput(int fd, char* buf, size_t size);

// Writes all of `data` to the terminal `fd`, waiting when it is
// non-blocking and full; gives up silently when the terminal is gone.
void WriteTerminal(int fd, std::string_view data);

}  // namespace norvane::sys
