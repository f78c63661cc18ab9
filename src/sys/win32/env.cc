// windows.h before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string_view>

#include "sys/env.h"
#include "sys/win32/win.h"

namespace norvane::sys {

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // One "name=value" after another, each ended by a NUL, the block by an
  // empty one.
  for (const wchar_t* at = block; *at != L'\0';) {
    std::wstring_view entry(at);
    at += entry.size() + 1;
    // Entries that start with "=" ("=C:=C:\work") are the command shell's
    // record of each drive's current folder, not variables.
    const size_t eq = entry.find(L'=');
    if (eq == std::wstring_view::npos || eq == 0) continue;
    entries.emplace_back(win::Narrow(entry.substr(0, eq)), win::Narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

void SetOwnEnv(const std::string& name, const std::string& value) {
  // The system's block, which children are given, and the C runtime's copy,
  // which getenv reads.
  ::SetEnvironmentVariableW(win::Wide(name).c_str(), win::Wide(value).c_str());
  ::_wputenv_s(win::Wide(name).c_str(), win::Wide(value).c_str());
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) {
    // Splitting failed (no memory): the C runtime's words, in the ANSI code page.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(win::Narrow(words[i]));
  ::LocalFree(words);
  return out;
}

}  // namespace norvane::sys
