// The POSIX half of sys/terminal.h.
#include "sys/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace norvane::sys {

namespace {

// State read by the signal handlers: written before they are installed and
// only read while they are.
std::atomic<bool> g_in_use{false};
// Set just before Enter switches modes and cleared once the destructor has put the terminal back;
// OnEnd restores the terminal only while this is true.
std::atomic<bool> g_active{false};
std::atomic<bool> g_resized{false};
int g_in_fd = -1;
int g_out_fd = -1;
int g_wake_fd = -1;
struct termios g_saved {};

// The index matters: g_old_end[i] holds the former action of kEndSignals[i], so both arrays must
// keep the same length and order.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old_end[3];
struct sigaction g_old_winch;

constexpr char kShowCursor[] = "\x1b[?25h";

// Runs from OnEnd as well as from the destructor, so it may use only async-signal-safe calls such
// as tcsetattr and write.
void RestoreTerminal() {
  ::tcsetattr(g_in_fd, TCSANOW, &g_saved);
  ssize_t ignored = ::write(g_out_fd, kShowCursor, sizeof kShowCursor - 1);
  (void)ignored;
}

void OnResize(int) {
  // The handler can interrupt code between a failed call and its look at errno, so errno must
  // leave here unchanged.
  int saved_errno = errno;
  // The flag is stored before the byte is written: a reader woken by the byte then finds
  // TakeResize true.
  g_resized.store(true);
  char byte = 'w';
  ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void OnEnd(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  // The restore comes first because the steps below may end the process, which would leave the
  // shell in raw mode.
  if (g_active.load()) RestoreTerminal();
  const struct sigaction* old = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (kEndSignals[i] == sig) old = &g_old_end[i];
  }
  // The signal is blocked while its own handler runs, so the raised one stays pending and takes
  // its default action when OnEnd returns.
  if (old == nullptr || old->sa_handler == SIG_DFL) {
    // Let the signal do what it does by default: end the process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (old->sa_handler != SIG_IGN) {
    // sa_handler and sa_sigaction may share storage; SA_SIGINFO tells which of them the earlier
    // owner filled in.
    if (old->sa_flags & SA_SIGINFO) {
      old->sa_sigaction(sig, info, context);
    } else {
      old->sa_handler(sig);
    }
  }
  errno = saved_errno;
}

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::Enter(int in_fd, int out_fd, int wake_fd) {
  if (::isatty(in_fd) != 1) return Fail("standard input is not a terminal");
  struct termios saved {};
  if (::tcgetattr(in_fd, &saved) != 0) return Unexpected(Wrapf(FromErrno(errno), "tcgetattr"));
  bool expected = false;
  // Only one RawMode can exist at a time, because the handlers work on globals. The claim follows
  // the checks that can fail, so their early returns have nothing to release.
  if (!g_in_use.compare_exchange_strong(expected, true)) {
    return Fail("the terminal is already in use by another program");
  }
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without ICANON bytes arrive without waiting for a line end, and without ISIG ctrl+c arrives as
  // byte 3 instead of raising SIGINT. c_oflag is left alone, so output processing stays as it was.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A blocking read returns as soon as one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_wake_fd = wake_fd;
  g_saved = saved;
  g_resized.store(false);

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = OnEnd;
  sa.sa_flags = SA_SIGINFO;
  for (int i = 0; i < 3; ++i) ::sigaction(kEndSignals[i], &sa, &g_old_end[i]);
  struct sigaction winch {};
  sigemptyset(&winch.sa_mask);
  winch.sa_handler = OnResize;
  // SA_RESTART lets interrupted calls such as read resume; poll still fails with EINTR, which
  // WaitReadable accepts.
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_old_winch);

  // Set before the mode changes, so that an ending signal during the switch still restores the
  // terminal. Until here there is nothing to restore.
  g_active.store(true);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    // Kept because the destructor of undo makes system calls that may overwrite errno.
    int err = errno;
    std::unique_ptr<RawMode> undo(new RawMode());  // puts the handlers back
    return Unexpected(Wrapf(FromErrno(err), "tcsetattr"));
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

RawMode::~RawMode() {
  // Teardown order matters: the terminal is restored while the handlers still stand, and g_in_use
  // is released last, since the next Enter overwrites the saved actions and descriptors used here.
  RestoreTerminal();
  g_active.store(false);
  for (int i = 0; i < 3; ++i) ::sigaction(kEndSignals[i], &g_old_end[i], nullptr);
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  g_in_use.store(false);
}

// Reads and clears in one step, so several resizes between two calls count as one and none is lost
// in between.
bool RawMode::TakeResize() { return g_resized.exchange(false); }

TerminalSize TerminalSizeOf(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free descriptor, so going upwards fills each gap exactly: with 0
    // open and 1 closed, it returns 1. Otherwise a file opened later could land on a standard
    // number and receive stray output.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// Points descriptor 1 at standard error and returns a duplicate of the old standard output, which
// the caller then owns. The flush comes first so that text already buffered still reaches the old
// destination.
Result<int> DivertStandardOutput() {
  std::fflush(stdout);
  // The duplicate is numbered 3 or higher, clear of the standard streams, and closes on exec so
  // that children do not inherit it.
  const int kept = ::fcntl(kStdoutFd, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return Unexpected(Wrapf(FromErrno(errno), "dup"));
  if (::dup2(kStderrFd, kStdoutFd) < 0) {
    const int err = errno;
    ::close(kept);
    return Unexpected(Wrapf(FromErrno(err), "dup"));
  }
  return kept;
}

Status WriteStandardOutput(int fd, std::string_view data) {
  // write may take only part of the data: after 4 of 10 bytes the loop goes on with the remaining
  // 6.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Wrapf(FromErrno(errno), "could not write to standard output"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


struct WakePipe::Impl {
  Fd read;
  Fd write;
};

WakePipe::WakePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakePipe::WakePipe(WakePipe&& other) noexcept = default;
WakePipe& WakePipe::operator=(WakePipe&& other) noexcept = default;
WakePipe::~WakePipe() = default;

Result<WakePipe> WakePipe::Create() {
  int fds[2];
  // Both ends are non-blocking: Wake cannot hang on a full pipe, where unread bytes already wake
  // the reader, and the loop in Drain ends once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Unexpected(Wrapf(FromErrno(errno), "pipe"));
  return WakePipe(std::make_unique<Impl>(Impl{Fd(fds[0]), Fd(fds[1])}));
}

// A moved-from WakePipe has no impl_ and answers -1 here and in write_fd.
int WakePipe::read_fd() const { return impl_ ? impl_->read.get() : -1; }

int WakePipe::write_fd() const { return impl_ ? impl_->write.get() : -1; }

void WakePipe::Wake() const {
  char byte = 'm';
  ssize_t ignored = ::write(write_fd(), &byte, 1);
  (void)ignored;
}

void WakePipe::Drain() const {
  char buf[64];
  while (::read(read_fd(), buf, sizeof buf) > 0) {
  }
}

// A timeout and an interrupting signal both return success with every flag false, so callers must
// look at `ready` rather than at the status alone.
Status WaitReadable(std::span<const int> fds, int timeout_ms, std::span<bool> ready) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  for (bool& r : ready) r = false;
  int n = ::poll(polled.data(), polled.size(), timeout_ms);
  if (n < 0 && errno != EINTR) return Unexpected(Wrapf(FromErrno(errno), "poll"));
  for (size_t i = 0; n > 0 && i < polled.size() && i < ready.size(); ++i) {
    // A hang-up or error counts as readable too, so that the caller's next read finds out about it
    // instead of polling again forever.
    ready[i] = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return {};
}

// Returns a positive byte count, kNothingYet when a retry makes sense, or 0 for end of input and
// for every other error alike.
std::ptrdiff_t ReadInput(int fd, char* buf, size_t size) {
  ssize_t got = ::read(fd, buf, size);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return kNothingYet;
  return got < 0 ? 0 : got;
}

Result<bool> WriteConsoleText(int, std::string_view) { return false; }

void WriteTerminal(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking terminal may be full: wait up to 100 ms for room, then try again whether or
      // not it came.
      if (errno == EAGAIN) {
        struct pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;  // the terminal is gone; nothing sensible is left to do
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace norvane::sys
