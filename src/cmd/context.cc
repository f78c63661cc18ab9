#include "cmd/context.h"

#include <unistd.h>

#include <iostream>

#include "sys/fs.h"

extern char** environ;

namespace norvane::cmd {

namespace {

// The process's environment; of two entries with one name the first counts,
// as for getenv.
Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace

const char* Context::Getenv(std::string_view name) const {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

Context ProcessContext() {
  return Context{.cwd = sys::Getwd(),
                 .env = ProcessEnvironment(),
                 .home = sys::HomeDir().value_or(""),
                 .in = {.stream = std::cin, .terminal = ::isatty(STDIN_FILENO) == 1},
                 .out = ui::StandardOutputStream(),
                 .err = {.stream = std::cerr, .terminal = ::isatty(STDERR_FILENO) == 1, .colour = false},
                 .flags = {}};
}

}  // namespace norvane::cmd
