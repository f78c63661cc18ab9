// The few platform facts that otherwise portable tests need: the shell a
// one-line script runs with, a child that only waits, and how standard
// input is pointed at the null device for a while.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "sys/process.h"

namespace norvane::test {

// True when the tests run under Wine, whose Windows differs from the real
// one in a few documented places (no symbolic links to folders, forms
// through WinHTTP sent with their length).
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A child that runs the one-line `script` with the platform's shell:
// `sh -c script`, or `cmd.exe /c script` on Windows.
inline sys::Process ShellProcess(const std::string& script) {
#ifdef _WIN32
  return sys::Process("cmd.exe").Arg("/c").Arg(script);
#else
  return sys::Process("sh").Arg("-c").Arg(script);
#endif
}

// A child that does nothing for `seconds` and then exits 0: `sleep`, or on
// Windows a ping of the loopback address once a second (the system's one
// program that waits without reading its input).
inline sys::Process SleepProcess(int seconds) {
#ifdef _WIN32
  return sys::Process("ping.exe").Arg("-n").Arg(std::to_string(seconds + 1)).Arg("127.0.0.1").Stdout(sys::Stream::kDiscard);
#else
  return sys::Process("sleep").Arg(std::to_string(seconds));
#endif
}

// While alive, the tool's standard input is the null device ("/dev/null",
// "NUL"), as when it runs without a terminal; the old one comes back after.
class StdinFromNullDevice {
 public:
#ifdef _WIN32
  StdinFromNullDevice() : saved_(::_dup(0)), null_(::_open("NUL", _O_RDONLY | _O_BINARY)) {
    if (null_ >= 0) ::_dup2(null_, 0);
  }
  ~StdinFromNullDevice() {
    ::_dup2(saved_, 0);
    ::_close(saved_);
    if (null_ >= 0) ::_close(null_);
  }
#else
  StdinFromNullDevice() : saved_(::dup(STDIN_FILENO)), null_(::open("/dev/null", O_RDONLY)) {
    if (null_ >= 0) ::dup2(null_, STDIN_FILENO);
  }
  ~StdinFromNullDevice() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    if (null_ >= 0) ::close(null_);
  }
#endif
  StdinFromNullDevice(const StdinFromNullDevice&) = delete;
  StdinFromNullDevice& operator=(const StdinFromNullDevice&) = delete;

  // True when standard input is the null device now.
  bool ok() const { return null_ >= 0; }

 private:
  int saved_;
  int null_;
};

}  // namespace norvane::test
