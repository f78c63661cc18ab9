/*
 * Holds the terminal in raw mode for the lifetime of one RawMode object. Enter claims the
 * terminal, fills the globals, installs the signal handlers and then switches modes; the
 * destructor undoes this. The state is global because signal handlers take no pointer of ours,
 * which is why only one RawMode can exist at a time. A resize signal sets a flag and writes to the
 * wake descriptor, and TakeResize collects the flag.
 */
#include "tui/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace norvane::tui {

namespace {

// State read by the signal handlers: written before they are installed and
// only read while they are.
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_active{false};
std::atomic<bool> g_resized{false};
int g_in_fd = -1;
int g_out_fd = -1;
int g_wake_fd = -1;
struct termios g_saved {};

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old_end[3];
struct sigaction g_old_winch;

constexpr char kShowCursor[] = "\x1b[?25h";

// Runs inside a signal handler as well as in the destructor, so it keeps to async-signal-safe
// calls.
void RestoreTerminal() {
  ::tcsetattr(g_in_fd, TCSANOW, &g_saved);
  ssize_t ignored = ::write(g_out_fd, kShowCursor, sizeof kShowCursor - 1);
  (void)ignored;
}

void OnResize(int) {
  int saved_errno = errno;
  // Set before the byte is written, so a loop woken by that byte finds the flag.
  g_resized.store(true);
  char byte = 'w';
  ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void OnEnd(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (g_active.load()) RestoreTerminal();
  const struct sigaction* old = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (kEndSignals[i] == sig) old = &g_old_end[i];
  }
  // The signal is blocked while its handler runs, so the raised one takes effect when this handler
  // returns.
  if (old == nullptr || old->sa_handler == SIG_DFL) {
    // Let the signal do what it does by default: end the process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (old->sa_handler != SIG_IGN) {
    if (old->sa_flags & SA_SIGINFO) {
      old->sa_sigaction(sig, info, context);
    } else {
      old->sa_handler(sig);
    }
  }
  errno = saved_errno;
}

}  // namespace

sys::Result<std::unique_ptr<RawMode>> RawMode::Enter(int in_fd, int out_fd, int wake_fd) {
  if (::isatty(in_fd) != 1) return sys::Fail("standard input is not a terminal");
  struct termios saved {};
  if (::tcgetattr(in_fd, &saved) != 0) return sys::Unexpected(sys::Wrapf(sys::FromErrno(errno), "tcgetattr"));
  bool expected = false;
  // Claimed only after the checks above, so their early returns have nothing to release.
  if (!g_in_use.compare_exchange_strong(expected, true)) {
    return sys::Fail("the terminal is already in use by another program");
  }
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without ISIG, ctrl+c arrives as an input byte instead of raising SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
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
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_old_winch);

  // Set before the switch, so an ending signal that lands right after it still restores the
  // terminal.
  g_active.store(true);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    // Kept because the destructor's system calls can overwrite errno.
    int err = errno;
    std::unique_ptr<RawMode> undo(new RawMode());  // puts the handlers back
    return sys::Unexpected(sys::Wrapf(sys::FromErrno(err), "tcsetattr"));
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

RawMode::~RawMode() {
  RestoreTerminal();
  g_active.store(false);
  for (int i = 0; i < 3; ++i) ::sigaction(kEndSignals[i], &g_old_end[i], nullptr);
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  // Released last: a new Enter would overwrite the globals this destructor still reads.
  g_in_use.store(false);
}

// Reads and clears in one step, so a resize arriving meanwhile is not lost; several before a call
// count as one.
bool RawMode::TakeResize() { return g_resized.exchange(false); }

WindowSizeMsg WindowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace norvane::tui
