#include <unistd.h>

#include <cstdlib>

#include <string_view>

#include "sys/env.h"

namespace norvane::sys {

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // Entries without '=' are dropped; the first one splits, so "A=b=c" gives "A" and "b=c".
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return entries;
}

void SetOwnEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace norvane::sys
