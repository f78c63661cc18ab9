// The Windows half of sys/terminal.h: the console through its own calls.
// A console is what Windows calls a terminal; the console of this process
// is switched to virtual-terminal processing while the terminal UI runs, so
// that the UI writes the same escape sequences as everywhere else, and its
// key records are turned back into the bytes a terminal would send.
#include "sys/terminal.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "sys/win32/console_keys.h"
#include "sys/win32/win.h"

namespace norvane::sys {

namespace {

// The ends of every wake pipe, each standing for its pipe's event.
std::mutex g_wakes_mu;
std::map<int, HANDLE> g_wakes;

// The event a wake pipe's end stands for, or nullptr.
HANDLE WakeEventOf(int fd) {
  std::lock_guard lock(g_wakes_mu);
  auto it = g_wakes.find(fd);
  return it == g_wakes.end() ? nullptr : it->second;
}

// State of the one RawMode, read by the console control handler (which runs
// on a thread of its own) and at exit: written before they can run.
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_active{false};
std::atomic<bool> g_resized{false};
HANDLE g_in = nullptr;
HANDLE g_out = nullptr;
DWORD g_saved_in_mode = 0;
DWORD g_saved_out_mode = 0;
bool g_out_is_console = false;
int g_wake_fd = -1;

// Key bytes that did not fit in the caller's buffer, handed out first by the
// next ReadInput; and a high surrogate waiting for its low half. Only the
// loop that reads the input touches them.
std::string g_input_left;
wchar_t g_high_surrogate = 0;

constexpr char kShowCursor[] = "\x1b[?25h";

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

bool IsConsoleInput(HANDLE h) {
  DWORD events = 0;
  return IsConsole(h) && ::GetNumberOfConsoleInputEvents(h, &events) != 0;
}

// Writes `data` to a console as text, or to anything else as bytes; false
// when the other end is gone.
bool WriteHandle(HANDLE h, std::string_view data) {
  if (IsConsole(h)) {
    // The console takes UTF-16 whatever its code page is.
    std::wstring text = win::Wide(data);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16 * 1024));
      if (::WriteConsoleW(h, rest.data(), chunk, &wrote, nullptr) == 0 || wrote == 0) return false;
      rest.remove_prefix(wrote);
    }
    return true;
  }
  while (!data.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (::WriteFile(h, data.data(), chunk, &wrote, nullptr) == 0 || wrote == 0) return false;
    data.remove_prefix(wrote);
  }
  return true;
}

void RestoreTerminal() {
  ::SetConsoleMode(g_in, g_saved_in_mode);
  if (g_out_is_console) ::SetConsoleMode(g_out, g_saved_out_mode);
  WriteHandle(g_out, kShowCursor);
}

// Runs when the console is closed, the user logs off or ctrl+c/ctrl+break
// is sent from outside: the terminal is put back before the previous
// handling (by default: the process ends) goes on.
BOOL WINAPI OnConsoleEvent(DWORD) {
  if (g_active.load()) RestoreTerminal();
  return FALSE;
}

void RestoreAtExit() {
  if (g_active.exchange(false)) RestoreTerminal();
}

// The console code pages found at start, put back at exit.
UINT g_saved_output_cp = 0;
UINT g_saved_input_cp = 0;

void RestoreCodePages() {
  if (g_saved_output_cp != 0) ::SetConsoleOutputCP(g_saved_output_cp);
  if (g_saved_input_cp != 0) ::SetConsoleCP(g_saved_input_cp);
}

BOOL WINAPI OnConsoleEndForCodePages(DWORD type) {
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) RestoreCodePages();
  return FALSE;
}

// xterm's modifier parameter: 1 + shift + 2 alt + 4 ctrl.
int ModifierParameter(DWORD control) {
  int m = 1;
  if ((control & SHIFT_PRESSED) != 0) m += 1;
  if ((control & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0) m += 2;
  if ((control & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0) m += 4;
  return m;
}

// The sequence of a key without a character, or "" for a key that sends
// nothing (shift, ctrl, caps lock alone, ...).
std::string SpecialKeyBytes(WORD vk, DWORD control) {
  const int m = ModifierParameter(control);
  // Keys written CSI <letter>, or CSI 1;<m> <letter> with modifiers.
  auto letter = [m](char final) {
    return m == 1 ? std::string("\x1b[") + final : "\x1b[1;" + std::to_string(m) + final;
  };
  // Keys written CSI <n> ~, or CSI <n>;<m> ~.
  auto tilde = [m](int n) {
    return m == 1 ? "\x1b[" + std::to_string(n) + "~" : "\x1b[" + std::to_string(n) + ";" + std::to_string(m) + "~";
  };
  // F1-F4: SS3 <letter>, or CSI 1;<m> <letter> with modifiers.
  auto ss3 = [m, &letter](char final) { return m == 1 ? std::string("\x1bO") + final : letter(final); };
  switch (vk) {
    case VK_UP: return letter('A');
    case VK_DOWN: return letter('B');
    case VK_RIGHT: return letter('C');
    case VK_LEFT: return letter('D');
    case VK_HOME: return letter('H');
    case VK_END: return letter('F');
    case VK_INSERT: return tilde(2);
    case VK_DELETE: return tilde(3);
    case VK_PRIOR: return tilde(5);
    case VK_NEXT: return tilde(6);
    case VK_F1: return ss3('P');
    case VK_F2: return ss3('Q');
    case VK_F3: return ss3('R');
    case VK_F4: return ss3('S');
    case VK_F5: return tilde(15);
    case VK_F6: return tilde(17);
    case VK_F7: return tilde(18);
    case VK_F8: return tilde(19);
    case VK_F9: return tilde(20);
    case VK_F10: return tilde(21);
    case VK_F11: return tilde(23);
    case VK_F12: return tilde(24);
    case VK_SPACE: return std::string(1, '\0');  // ctrl+space
    default: return {};
  }
}

}  // namespace

namespace win {

std::string KeyEventBytes(const KEY_EVENT_RECORD& key, wchar_t& high_surrogate) {
  const wchar_t ch = key.uChar.UnicodeChar;
  // An alt+numpad code arrives with the release of alt.
  const bool composed = !key.bKeyDown && key.wVirtualKeyCode == VK_MENU && ch != 0;
  if (!key.bKeyDown && !composed) return {};
  const DWORD control = key.dwControlKeyState;
  const bool alt = !composed && (control & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  // AltGr is reported as right alt with left ctrl; its characters are plain.
  const bool alt_gr = (control & RIGHT_ALT_PRESSED) != 0 && (control & LEFT_CTRL_PRESSED) != 0;
  std::string one;
  if (ch == 0) {
    one = SpecialKeyBytes(key.wVirtualKeyCode, control);
  } else if (ch >= 0xd800 && ch <= 0xdbff) {
    high_surrogate = ch;
    return {};
  } else if (ch >= 0xdc00 && ch <= 0xdfff) {
    if (high_surrogate == 0) return {};
    const char32_t c = 0x10000 + ((static_cast<char32_t>(high_surrogate) - 0xd800) << 10) + (ch - 0xdc00);
    high_surrogate = 0;
    if (alt && !alt_gr) one += '\x1b';
    base::AppendRune(one, c);
  } else if (ch == L'\t' && (control & SHIFT_PRESSED) != 0) {
    one = "\x1b[Z";
  } else {
    if (alt && !alt_gr) one += '\x1b';
    // Backspace sends DEL on a terminal, ctrl+backspace BS.
    if (key.wVirtualKeyCode == VK_BACK && ch == L'\b' && (control & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) == 0) {
      one += '\x7f';
    } else {
      base::AppendRune(one, ch);
    }
  }
  if (ch == 0 || !(ch >= 0xdc00 && ch <= 0xdfff)) high_surrogate = 0;
  std::string out;
  for (WORD i = 0; i < std::max<WORD>(key.wRepeatCount, 1); ++i) out += one;
  return out;
}

}  // namespace win

Result<std::unique_ptr<RawMode>> RawMode::Enter(int in_fd, int out_fd, int wake_fd) {
  const HANDLE in = win::HandleOf(in_fd);
  DWORD in_mode = 0;
  if (in == INVALID_HANDLE_VALUE || ::GetConsoleMode(in, &in_mode) == 0) {
    return Fail("standard input is not a terminal");
  }
  bool expected = false;
  if (!g_in_use.compare_exchange_strong(expected, true)) {
    return Fail("the terminal is already in use by another program");
  }
  const HANDLE out = win::HandleOf(out_fd);
  DWORD out_mode = 0;
  g_out_is_console = out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &out_mode) != 0;
  g_in = in;
  g_out = out;
  g_saved_in_mode = in_mode;
  g_saved_out_mode = out_mode;
  g_wake_fd = wake_fd;
  g_resized.store(false);
  g_input_left.clear();
  g_high_surrogate = 0;

  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RestoreAtExit); });
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  g_active.store(true);

  // Keys as bytes (ctrl+c too, as byte 3), no echo, no line editing; resizes
  // as input records.
  const DWORD raw = (in_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) |
                    ENABLE_WINDOW_INPUT;
  // Consoles without virtual-terminal input send plain key records, which
  // KeyEventBytes turns into the same sequences.
  if (::SetConsoleMode(in, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) == 0 && ::SetConsoleMode(in, raw) == 0) {
    const DWORD err = ::GetLastError();
    std::unique_ptr<RawMode> undo(new RawMode());  // puts the handler back
    return Unexpected(win::Fail("SetConsoleMode", err));
  }
  if (g_out_is_console) {
    // Output keeps its processing (newlines as usual for child processes);
    // escape sequences are interpreted instead of printed.
    ::SetConsoleMode(out, out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

RawMode::~RawMode() {
  RestoreTerminal();
  g_active.store(false);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_in_use.store(false);
}

bool RawMode::TakeResize() { return g_resized.exchange(false); }

TerminalSize TerminalSizeOf(int fd) {
  const HANDLE h = win::HandleOf(fd);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (h == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(h, &info) == 0) {
    if (!IsConsoleInput(h)) return {};
    // The size belongs to the screen buffer, which the input handle does
    // not name: ask the console's active one.
    win::Handle screen(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    if (!screen || ::GetConsoleScreenBufferInfo(screen.get(), &info) == 0) return {};
  }
  return {info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) < 0) {
      const int held = ::_wopen(L"NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
      if (held >= 0 && held != fd) {
        ::_dup2(held, fd);
        ::_close(held);
      }
    }
    // Bytes pass as they are: "\n" must not become "\r\n" on the way out.
    ::_setmode(fd, _O_BINARY);
  }
  // The console shows (and types) UTF-8, the tool's text, for the programs
  // it starts as well; the code pages found are put back at the end.
  if (const UINT output_cp = ::GetConsoleOutputCP(); output_cp != 0 && g_saved_output_cp == 0) {
    g_saved_output_cp = output_cp;
    g_saved_input_cp = ::GetConsoleCP();
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    std::atexit(RestoreCodePages);
    ::SetConsoleCtrlHandler(OnConsoleEndForCodePages, TRUE);
  }
}

bool IsTerminal(int fd) { return IsConsole(win::HandleOf(fd)); }

Result<int> DivertStandardOutput() {
  std::fflush(stdout);
  // Children get their standard handles from GetStdHandle (and exactly the
  // handles listed for them), so the kept descriptor never reaches one.
  const int kept = ::_dup(kStdoutFd);
  if (kept < 0) return Unexpected(Wrapf(FromErrno(errno), "dup"));
  if (::_dup2(kStderrFd, kStdoutFd) != 0) {
    const int err = errno;
    ::_close(kept);
    return Unexpected(Wrapf(FromErrno(err), "dup"));
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  return kept;
}

Status WriteStandardOutput(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned want = static_cast<unsigned>(std::min<size_t>(data.size(), INT_MAX));
    errno = 0;
    const int n = ::_write(fd, data.data(), want);
    // The C runtime reports a full disk as a short write without an error.
    if (n <= 0) {
      const int err = n == 0 || errno == 0 ? ENOSPC : errno;
      return Unexpected(Wrapf(FromErrno(err), "could not write to standard output"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


struct WakePipe::Impl {
  Fd read;
  Fd write;
  win::Handle event;

  ~Impl() {
    std::lock_guard lock(g_wakes_mu);
    g_wakes.erase(read.get());
    g_wakes.erase(write.get());
  }
};

WakePipe::WakePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WakePipe::WakePipe(WakePipe&& other) noexcept = default;
WakePipe& WakePipe::operator=(WakePipe&& other) noexcept = default;
WakePipe::~WakePipe() = default;

Result<WakePipe> WakePipe::Create() {
  // A manual-reset event is what the wait waits on; the two descriptors
  // (on the null device) only give it numbers that stay taken while it lives.
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Unexpected(win::Fail("pipe", ::GetLastError()));
  Fd read(::_wopen(L"NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  Fd write(::_wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT));
  if (read.get() < 0 || write.get() < 0) return Unexpected(Wrapf(FromErrno(errno), "pipe"));
  auto impl = std::make_unique<Impl>();
  impl->read = std::move(read);
  impl->write = std::move(write);
  impl->event = std::move(event);
  {
    std::lock_guard lock(g_wakes_mu);
    g_wakes[impl->read.get()] = impl->event.get();
    g_wakes[impl->write.get()] = impl->event.get();
  }
  return WakePipe(std::move(impl));
}

int WakePipe::read_fd() const { return impl_ ? impl_->read.get() : -1; }

int WakePipe::write_fd() const { return impl_ ? impl_->write.get() : -1; }

void WakePipe::Wake() const {
  if (impl_) ::SetEvent(impl_->event.get());
}

void WakePipe::Drain() const {
  if (impl_) ::ResetEvent(impl_->event.get());
}

namespace {

// How WaitReadable looks at one descriptor.
struct Waited {
  HANDLE wait = nullptr;  // an object to wait on, or nullptr
  HANDLE pipe = nullptr;  // a pipe to look into now and then, or nullptr
  bool now = false;       // readable without waiting
};

Waited Classify(int fd) {
  if (HANDLE event = WakeEventOf(fd)) return {.wait = event};
  const HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return {.now = true};  // reading reports the failure
  if (IsConsoleInput(h)) return {.wait = h, .now = !g_input_left.empty()};
  if (::GetFileType(h) == FILE_TYPE_PIPE) return {.pipe = h};
  return {.now = true};  // a file or a device never keeps a reader waiting
}

// True when reading the pipe `h` would not wait: bytes are there, or the
// writer has gone.
bool PipeReadable(HANDLE h) {
  DWORD available = 0;
  if (::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) == 0) return true;
  return available > 0;
}

}  // namespace

Status WaitReadable(std::span<const int> fds, int timeout_ms, std::span<bool> ready) {
  for (bool& r : ready) r = false;
  std::vector<Waited> waited;
  for (int fd : fds) waited.push_back(Classify(fd));
  std::vector<HANDLE> handles;
  bool has_pipe = false;
  for (const Waited& w : waited) {
    if (w.wait != nullptr) handles.push_back(w.wait);
    has_pipe = has_pipe || w.pipe != nullptr;
  }
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) return Fail("poll: too many descriptors");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    bool any = false;
    for (size_t i = 0; i < waited.size() && i < ready.size(); ++i) {
      const Waited& w = waited[i];
      ready[i] = w.now || (w.pipe != nullptr && PipeReadable(w.pipe)) ||
                 (w.wait != nullptr && ::WaitForSingleObject(w.wait, 0) == WAIT_OBJECT_0);
      any = any || ready[i];
    }
    if (any) return {};
    DWORD slice = INFINITE;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      slice = static_cast<DWORD>(left);
    }
    // A pipe cannot be waited on: look into it again every few milliseconds.
    if (has_pipe) slice = std::min<DWORD>(slice, 10);
    const DWORD got = handles.empty() ? (::Sleep(slice), WAIT_TIMEOUT)
                                      : ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                                 FALSE, slice);
    if (got == WAIT_FAILED) return Unexpected(win::Fail("poll", ::GetLastError()));
  }
}

std::ptrdiff_t ReadInput(int fd, char* buf, size_t size) {
  const HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || size == 0) return 0;
  if (!IsConsoleInput(h)) {
    DWORD got = 0;
    if (::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &got, nullptr) == 0) return 0;
    return static_cast<std::ptrdiff_t>(got);
  }
  if (g_input_left.empty()) {
    DWORD pending = 0;
    if (::GetNumberOfConsoleInputEvents(h, &pending) == 0) return 0;
    if (pending == 0) return kNothingYet;
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (::ReadConsoleInputW(h, records, std::min<DWORD>(pending, 64), &got) == 0) return 0;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType == KEY_EVENT) {
        g_input_left += win::KeyEventBytes(records[i].Event.KeyEvent, g_high_surrogate);
      } else if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
        // Reported the way a resize signal is: a flag and a wake-up, so the
        // loop asks for the new size.
        g_resized.store(true);
        if (HANDLE wake = WakeEventOf(g_wake_fd)) ::SetEvent(wake);
      }
    }
    if (g_input_left.empty()) return kNothingYet;
  }
  const size_t n = std::min(size, g_input_left.size());
  std::copy_n(g_input_left.data(), n, buf);
  g_input_left.erase(0, n);
  return static_cast<std::ptrdiff_t>(n);
}

void WriteTerminal(int fd, std::string_view data) {
  const HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return;
  // A failure means the terminal is gone; nothing sensible is left to do.
  (void)WriteHandle(h, data);
}

}  // namespace norvane::sys
