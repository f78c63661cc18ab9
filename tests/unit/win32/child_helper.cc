#include "child_helper.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "sys/win32/win.h"

namespace norvane::test {
namespace {

void Put(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) return;
    data.remove_prefix(wrote);
  }
}

void WriteWhole(const std::wstring& path, std::string_view data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  Put(h, data);
  ::CloseHandle(h);
}

// Starts this binary in `mode` with no handle inherited; returns its pid.
DWORD StartSelf(const std::wstring& mode_args) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --norvane-child " + mode_args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// The modes; each returns the exit code.
int RunMode(int argc, wchar_t** argv) {
  const std::wstring mode = argv[2];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  auto arg = [&](int i) { return i < argc ? std::wstring(argv[i]) : std::wstring(); };
  if (mode == L"args") {
    // Each argument as it arrived, ended by NUL.
    for (int i = 3; i < argc; ++i) {
      Put(out, sys::win::Narrow(argv[i]));
      Put(out, std::string_view("\0", 1));
    }
    return 0;
  }
  if (mode == L"crtargs") {
    // The arguments as the C runtime splits them for main(), the way most
    // programs see them (their rules for "" inside quotes differ from
    // CommandLineToArgvW's).
    for (int i = 3; i < __argc; ++i) {
      Put(out, __argv[i]);
      Put(out, std::string_view("\0", 1));
    }
    return 0;
  }
  if (mode == L"exit") return std::stoi(arg(3));
  if (mode == L"flood") {
    // n bytes to each stream, in turns, so that a reader of one stream
    // only would leave the child blocked on the other.
    const size_t n = std::stoul(arg(3));
    const std::string o(4095, 'o'), e(4095, 'e');
    for (size_t done = 0; done < n; done += 4096) {
      Put(out, o + "\n");
      Put(err, e + "\n");
    }
    return 0;
  }
  if (mode == L"lines") {
    Put(out, "one\ntwo\n" + std::string(70 * 1024, 'x') + "\nlast");
    Put(err, "e1\ne2");
    return 0;
  }
  if (mode == L"env") {
    const DWORD n = ::GetEnvironmentVariableW(argv[3], nullptr, 0);
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(argv[3], value.data(), n);
    value.resize(got);
    Put(out, n == 0 ? "<unset>" : sys::win::Narrow(value));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[4096];
    const DWORD n = ::GetCurrentDirectoryW(4096, dir);
    Put(out, sys::win::Narrow(std::wstring_view(dir, n)));
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(static_cast<DWORD>(std::stoul(arg(3))));
    return 0;
  }
  if (mode == L"touch") {
    WriteWhole(arg(3), "here");
    return 0;
  }
  if (mode == L"grandchild" || mode == L"grandchild-exit") {
    // Starts a grandchild that sleeps a minute, writes its pid to the file,
    // then sleeps as well or exits.
    const DWORD pid = StartSelf(L"sleep 60000");
    WriteWhole(arg(3), std::to_string(pid));
    if (mode == L"grandchild") ::Sleep(60000);
    return 0;
  }
  return 99;
}

// Runs before main: a start as a child never reaches the tests.
[[maybe_unused]] const bool kChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3 || std::wstring(argv[1]) != L"--norvane-child") return false;
  ::ExitProcess(static_cast<UINT>(RunMode(argc, argv)));
}();

}  // namespace

std::string SelfPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return sys::win::ToolPath(std::wstring_view(self, n));
}

std::vector<std::string> ChildArgs(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--norvane-child", mode};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace norvane::test
