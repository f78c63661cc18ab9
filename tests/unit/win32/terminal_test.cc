// The console on Windows: what counts as a terminal, key records as bytes,
// and the waiting the terminal UI's loop does.
#include "sys/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sys/win32/console_keys.h"
#include "sys/win32/win.h"

namespace norvane::sys {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

TEST(WinTerminal, FilesAndPipesAreNoTerminals) {
  // The process id in the name keeps test processes that run at the same time from opening the
  // same file.
  const fs::path file = fs::temp_directory_path() / ("win_terminal_" + std::to_string(::GetCurrentProcessId()));
  const int fd = ::_wopen(file.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsTerminal(fd));
  // A width of 0 is the answer for a descriptor that has no terminal size.
  EXPECT_EQ(TerminalSizeOf(fd).width, 0);
  ::_close(fd);
  fs::remove(file);

  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  EXPECT_FALSE(IsTerminal(ends[0]));
  EXPECT_FALSE(IsTerminal(ends[1]));
  ::_close(ends[0]);
  ::_close(ends[1]);

  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_FALSE(IsTerminal(12345)) << "a descriptor that is not open";
}

TEST(WinTerminal, RawModeNeedsAConsole) {
  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  // The read end of a pipe stands in for standard input. The call is refused because of it, and
  // the message names the input.
  auto raw = RawMode::Enter(ends[0], ends[1], -1);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "standard input is not a terminal");
  ::_close(ends[0]);
  ::_close(ends[1]);
}

TEST(WinTerminal, ConsoleHandlesAreTerminals) {
  // The process's console, when it has one (Wine gives one to a program
  // started from a terminal, none when its output is redirected and no
  // terminal is around).
  win::Handle out(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!out) GTEST_SKIP() << "no console attached";
  // release gives up ownership, so that the handle is closed once, by _close on the descriptor,
  // and not a second time by `out`.
  const int fd = win::FromHandle(out.release(), _O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsTerminal(fd));
  const TerminalSize size = TerminalSizeOf(fd);
  EXPECT_GT(size.width, 0);
  EXPECT_GT(size.height, 0);
  ::_close(fd);
}

// Builds one key record with the fields the tests vary; the rest, such as the scan code, stay
// zero. The defaults describe a single press with no modifier keys.
KEY_EVENT_RECORD Key(WORD vk, wchar_t ch, DWORD control = 0, WORD repeat = 1, bool down = true) {
  KEY_EVENT_RECORD key{};
  key.bKeyDown = down ? TRUE : FALSE;
  key.wRepeatCount = repeat;
  key.wVirtualKeyCode = vk;
  key.uChar.UnicodeChar = ch;
  key.dwControlKeyState = control;
  return key;
}

// The console's input and output as descriptors, when the process has a
// console (under Wine: when started from a terminal).
struct ConsoleFds {
  // -1 marks an end that could not be opened; the destructor and ok() both rely on it.
  int in = -1;
  int out = -1;
  ConsoleFds() {
    // Write access is asked for on the input too, because WriteConsoleInputW needs it to put
    // records there.
    HANDLE i = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE o = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (i != INVALID_HANDLE_VALUE) in = win::FromHandle(i, _O_RDONLY);
    if (o != INVALID_HANDLE_VALUE) out = win::FromHandle(o, _O_WRONLY);
  }
  ~ConsoleFds() {
    // Each end is checked by itself, since one may have opened without the other.
    if (in >= 0) ::_close(in);
    if (out >= 0) ::_close(out);
  }
  bool ok() const { return in >= 0 && out >= 0; }
};

TEST(WinTerminal, RawModeOnTheConsoleAndBack) {
  ConsoleFds console;
  if (!console.ok()) GTEST_SKIP() << "no console attached";
  const HANDLE in = win::HandleOf(console.in);
  // Taken before raw mode starts, to compare with the mode after it ends.
  DWORD before = 0;
  ASSERT_NE(::GetConsoleMode(in, &before), 0);
  // Created outside the block below, so the pipe is still open for as long as `raw` may write to
  // it.
  auto wake = WakePipe::Create();
  ASSERT_TRUE(wake);
  {
    auto raw = RawMode::Enter(console.in, console.out, wake->write_fd());
    ASSERT_TRUE(raw) << raw.error().message();
    DWORD mode = 0;
    ASSERT_NE(::GetConsoleMode(in, &mode), 0);
    // Without processed input, ctrl+c arrives as a key and not as a console event, which the third
    // record below depends on.
    EXPECT_EQ(mode & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u) << "keys arrive one by one";
    EXPECT_NE(mode & ENABLE_WINDOW_INPUT, 0u) << "resizes arrive as records";
    // Raw mode can be held once at a time; a second try fails even with the same descriptors while
    // `raw` lives.
    auto second = RawMode::Enter(console.in, console.out, wake->write_fd());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the terminal is already in use by another program");

    // A key and a resize put into the console's input, as the console would.
    ::FlushConsoleInputBuffer(in);
    // The resize sits between two keys to show that it neither adds bytes nor stops the keys after
    // it. Up gives the three bytes ESC [ A and ctrl+c gives the single byte 3, four in all.
    INPUT_RECORD records[3] = {};
    records[0].EventType = KEY_EVENT;
    records[0].Event.KeyEvent = Key(VK_UP, 0);
    records[1].EventType = WINDOW_BUFFER_SIZE_EVENT;
    records[1].Event.WindowBufferSizeEvent.dwSize = {80, 24};
    records[2].EventType = KEY_EVENT;
    records[2].Event.KeyEvent = Key('C', 3, LEFT_CTRL_PRESSED);
    DWORD wrote = 0;
    ASSERT_NE(::WriteConsoleInputW(in, records, 3, &wrote), 0);
    // The result for each descriptor has the same index in `ready`: 0 is the wake pipe and 1 the
    // console.
    const std::array<int, 2> fds = {wake->read_fd(), console.in};
    std::array<bool, 2> ready = {};
    ASSERT_TRUE(WaitReadable(fds, 10000, ready));
    ASSERT_TRUE(ready[1]);
    char buf[2];  // smaller than what came: the rest waits for the next read
    std::string got;
    // With two bytes of room at least two reads are needed for the four bytes. The limit of ten
    // keeps the test from looping for ever when bytes are missing.
    for (int reads = 0; reads < 10 && got.size() < 4; ++reads) {
      const std::ptrdiff_t n = ReadInput(console.in, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "\x1b[A\x03");
    // Reading the input is what took in the resize record, so this must come after the loop above.
    EXPECT_TRUE(RawMode::TakeResize());
    EXPECT_FALSE(RawMode::TakeResize()) << "taken once";
    // A timeout of 0 only looks: the wake-up has to be there already, left in the pipe when the
    // resize was noticed.
    ASSERT_TRUE(WaitReadable(fds, 0, ready));
    EXPECT_TRUE(ready[0]) << "the resize woke the loop";
  }
  // `raw` ended with the block, which is the moment the old mode has to be back.
  DWORD after = 0;
  ASSERT_NE(::GetConsoleMode(in, &after), 0);
  EXPECT_EQ(after, before) << "the console's mode is put back";
}

TEST(WinTerminal, KeyRecordsAsTerminalBytes) {
  constexpr DWORD kCtrl = LEFT_CTRL_PRESSED;
  constexpr DWORD kAlt = LEFT_ALT_PRESSED;
  constexpr DWORD kShift = SHIFT_PRESSED;
  constexpr DWORD kAltGr = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED;
  struct Case {
    const char* what;
    KEY_EVENT_RECORD key;
    std::string want;
  } cases[] = {
      {"letter", Key('A', L'a'), "a"},
      {"capital", Key('A', L'A', kShift), "A"},
      {"enter", Key(VK_RETURN, L'\r'), "\r"},
      {"tab", Key(VK_TAB, L'\t'), "\t"},
      {"shift+tab", Key(VK_TAB, L'\t', kShift), "\x1b[Z"},
      {"ctrl+c as a byte", Key('C', 3, kCtrl), "\x03"},
      {"esc", Key(VK_ESCAPE, 0x1b), "\x1b"},
      {"esc without its character, as Wine's console sends it", Key(VK_ESCAPE, 0), "\x1b"},
      {"backspace is DEL", Key(VK_BACK, L'\b'), "\x7f"},
      {"ctrl+backspace", Key(VK_BACK, L'\b', kCtrl), "\b"},
      {"alt+x", Key('X', L'x', kAlt), "\x1bx"},
      {"altgr character is plain", Key('Q', L'@', kAltGr), "@"},
      {"two bytes", Key(0, L'\u00e9'), "\xc3\xa9"},
      {"three bytes", Key(0, L'\u20ac'), "\xe2\x82\xac"},
      {"repeat", Key('J', L'j', 0, 3), "jjj"},
      {"release", Key('A', L'a', 0, 1, false), ""},
      {"alt+numpad character on alt's release", Key(VK_MENU, L'\u00f1', 0, 1, false), "\xc3\xb1"},
      {"shift alone", Key(VK_SHIFT, 0, kShift), ""},
      {"up", Key(VK_UP, 0), "\x1b[A"},
      {"down", Key(VK_DOWN, 0), "\x1b[B"},
      {"right", Key(VK_RIGHT, 0), "\x1b[C"},
      {"left", Key(VK_LEFT, 0), "\x1b[D"},
      {"home", Key(VK_HOME, 0), "\x1b[H"},
      {"end", Key(VK_END, 0), "\x1b[F"},
      {"ctrl+left", Key(VK_LEFT, 0, kCtrl), "\x1b[1;5D"},
      {"shift+alt+up", Key(VK_UP, 0, kShift | kAlt), "\x1b[1;4A"},
      {"insert", Key(VK_INSERT, 0), "\x1b[2~"},
      {"delete", Key(VK_DELETE, 0), "\x1b[3~"},
      {"page up", Key(VK_PRIOR, 0), "\x1b[5~"},
      {"page down", Key(VK_NEXT, 0), "\x1b[6~"},
      {"shift+delete", Key(VK_DELETE, 0, kShift), "\x1b[3;2~"},
      {"f1", Key(VK_F1, 0), "\x1bOP"},
      {"f4", Key(VK_F4, 0), "\x1bOS"},
      {"ctrl+f1", Key(VK_F1, 0, kCtrl), "\x1b[1;5P"},
      {"f5", Key(VK_F5, 0), "\x1b[15~"},
      {"f12", Key(VK_F12, 0), "\x1b[24~"},
      {"ctrl+space", Key(VK_SPACE, 0, kCtrl), std::string(1, '\0')},
      {"repeated arrow", Key(VK_DOWN, 0, 0, 2), "\x1b[B\x1b[B"},
      // What a console in virtual-terminal input mode sends: the sequence's
      // characters one record each.
      {"sequence character", Key(0, L'['), "["},
  };
  for (const Case& c : cases) {
    wchar_t high = 0;
    EXPECT_EQ(win::KeyEventBytes(c.key, high), c.want) << c.what;
    EXPECT_EQ(high, 0) << c.what;
  }
}

TEST(WinTerminal, SurrogatePairsAcrossRecords) {
  // Carries a first half from one call to the next, so a caller has to pass the same variable for
  // each record of one input.
  wchar_t high = 0;
  // U+1F600 comes as two records.
  EXPECT_EQ(win::KeyEventBytes(Key(0, 0xd83d), high), "");
  EXPECT_EQ(high, 0xd83d);
  // The halves join as 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which comes out as four UTF-8
  // bytes.
  EXPECT_EQ(win::KeyEventBytes(Key(0, 0xde00), high), "\xf0\x9f\x98\x80");
  EXPECT_EQ(high, 0);
  // A low half without its high half is dropped; a high half followed by
  // something else is forgotten.
  EXPECT_EQ(win::KeyEventBytes(Key(0, 0xde00), high), "");
  EXPECT_EQ(win::KeyEventBytes(Key(0, 0xd83d), high), "");
  // The letter comes out alone and clears the waiting half, so the low half two lines down finds
  // no partner and gives nothing.
  EXPECT_EQ(win::KeyEventBytes(Key('A', L'a'), high), "a");
  EXPECT_EQ(high, 0);
  EXPECT_EQ(win::KeyEventBytes(Key(0, 0xde00), high), "");
}

TEST(WinTerminal, WakePipeWakesAWait) {
  auto wake = WakePipe::Create();
  ASSERT_TRUE(wake) << wake.error().message();
  const std::array<int, 1> fds = {wake->read_fd()};
  // Starts as true so that the first wait must clear it; a value left alone would fail the check.
  std::array<bool, 1> ready = {true};

  auto start = steady_clock::now();
  // Running out of time is not an error: the call succeeds and reports nothing ready.
  ASSERT_TRUE(WaitReadable(fds, 50, ready));
  EXPECT_FALSE(ready[0]);
  // The limit is 40 ms and not 50 because the system's timer is coarse and a wait may end slightly
  // early.
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(40)) << "the wait lasts until its timeout";

  wake->Wake();
  // The wake-up was sent before this wait began and must not be lost. -1 waits without a limit.
  ASSERT_TRUE(WaitReadable(fds, -1, ready));
  EXPECT_TRUE(ready[0]);
  wake->Drain();
  ASSERT_TRUE(WaitReadable(fds, 0, ready));
  EXPECT_FALSE(ready[0]) << "Drain takes the wake-up";

  // Woken from another thread while waiting without a limit.
  std::jthread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake->Wake();
  });
  ASSERT_TRUE(WaitReadable(fds, -1, ready));
  EXPECT_TRUE(ready[0]);

  // The last wake-up was not drained, so it is still in the pipe when the pipe moves.
  WakePipe moved = std::move(*wake);
  const std::array<int, 1> moved_fds = {moved.read_fd()};
  ASSERT_TRUE(WaitReadable(moved_fds, 0, ready));
  EXPECT_TRUE(ready[0]) << "a moved pipe keeps its wake-up";
}

TEST(WinTerminal, PipeInputIsWaitedForAndRead) {
  auto wake = WakePipe::Create();
  ASSERT_TRUE(wake);
  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  const std::array<int, 2> fds = {wake->read_fd(), ends[0]};
  std::array<bool, 2> ready = {};

  // Nothing has been written yet, so neither descriptor may show as ready.
  ASSERT_TRUE(WaitReadable(fds, 30, ready));
  EXPECT_FALSE(ready[0] || ready[1]);

  std::jthread writer([&] {
    // The delay lets the wait below begin first, so that the bytes arrive while it is going on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::_write(ends[1], "q\r", 2), 2);
  });
  ASSERT_TRUE(WaitReadable(fds, 10000, ready));
  EXPECT_FALSE(ready[0]);
  ASSERT_TRUE(ready[1]);
  char buf[16];
  // Returns the two bytes that are there and does not wait to fill all 16.
  ASSERT_EQ(ReadInput(ends[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "q\r");
  // The thread writes to ends[1], so it has to be done before that end is closed.
  writer.join();

  // The writer gone: readable, and reading says so.
  ::_close(ends[1]);
  // The end of input counts as readable. Otherwise a loop would wait on a pipe that can bring
  // nothing more, and never make the read that returns 0.
  ASSERT_TRUE(WaitReadable(fds, 10000, ready));
  EXPECT_TRUE(ready[1]);
  EXPECT_EQ(ReadInput(ends[0], buf, sizeof buf), 0);
  ::_close(ends[0]);
}

TEST(WinTerminal, WriteTerminalWritesBytesAsTheyAre) {
  int ends[2];
  // The buffer is far larger than the text, so the write does not block although nobody reads
  // until it has returned.
  ASSERT_EQ(::_pipe(ends, 65536, _O_BINARY), 0);
  const std::string text = "line\none \xe2\x82\xac\r\n\x1b[2K";
  WriteTerminal(ends[1], text);
  // Eight spare bytes leave room for output that grew, such as a "\r" put before the bare "\n", so
  // the comparison sees it and it is not cut off.
  std::string got(text.size() + 8, '\0');
  const int n = ::_read(ends[0], got.data(), static_cast<unsigned>(got.size()));
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, text) << "no newline translation, no code page";
  ::_close(ends[0]);
  ::_close(ends[1]);
  WriteTerminal(ends[1], "the descriptor is closed: nothing happens");
}

TEST(WinTerminal, StandardDescriptorsInBinaryMode) {
  HoldStandardDescriptors();
  // 0, 1 and 2 are standard input, output and error. _setmode gives -1 for a descriptor that is
  // not open, so this also checks that all three are open.
  for (int fd = 0; fd <= 2; ++fd) {
    // _setmode answers with the mode it found.
    EXPECT_EQ(::_setmode(fd, _O_BINARY), _O_BINARY) << fd;
  }
}

}  // namespace
}  // namespace norvane::sys
