#include "cmd/context.h"

#include <iostream>

#include "base/text.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/terminal.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

// The process's environment; of two entries with one name the first counts,
// as for getenv.
Environment ProcessEnvironment() {
  Environment env;
  for (auto& [name, value] : sys::EnvironmentEntries()) env.emplace(std::move(name), std::move(value));
  return env;
}

// Standard output kept for the document; the process's own descriptor 1 and
// every child's standard output go to standard error from here on.
base::Result<DocumentWriter> ClaimProcessStdout() {
  ui::ForcePlain();
  auto kept = sys::DivertStandardOutput();
  if (!kept) return base::Unexpected(kept.error());
  ui::StandardOutputDiverted();
  const int fd = *kept;
  return DocumentWriter([fd](std::string_view text) { return sys::WriteStandardOutput(fd, text); });
}

}  // namespace

const char* Context::Getenv(std::string_view name) const {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

Context WithOutput(const Context& ctx, ui::Output out) {
  return Context{.cwd = ctx.cwd,
                 .cwd_too_long = ctx.cwd_too_long,
                 .env = ctx.env,
                 .home = ctx.home,
                 .in = ctx.in,
                 .out = out,
                 .err = ctx.err,
                 .flags = ctx.flags,
                 .report = ctx.report,
                 .claim_stdout = ctx.claim_stdout};
}

Context ProcessContext() {
  // Too long to name whole, the folder still takes paths relative to it.
  const std::string cwd = sys::Getwd();
  const bool too_long = sys::TooLongForSystem(cwd);
  return Context{.cwd = too_long ? std::string() : cwd,
                 .cwd_too_long = too_long,
                 .env = ProcessEnvironment(),
                 .home = sys::HomeDir().value_or(""),
                 .in = ui::ProcessStdin(),
                 .out = ui::ProcessStdout(),
                 .err = {.stream = std::cerr, .terminal = sys::IsTerminal(sys::kStderrFd), .colour = false},
                 .flags = {},
                 .claim_stdout = ClaimProcessStdout};
}

}  // namespace norvane::cmd
