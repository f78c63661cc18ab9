// Entry to the command layer: the built-in template set and Execute.
#pragma once

#include <string>
#include <vector>

#include "base/embed.h"
#include "cmd/command.h"
#include "cmd/context.h"

namespace norvane::cmd {

// The project templates built into the executable; set by main before Execute.
extern base::EmbeddedFS TemplateFS;

// The command tree, set up on first use.
Command& RootCommand();

// Parses `words` (the command line without the program name) into `ctx`'s
// flags, runs exactly one handler in `ctx` and returns the exit code (0 or 1).
// An exception that reaches it becomes an error line on `ctx.out`, exit 1.
int Execute(Context& ctx, const std::vector<std::string>& words);

// Execute in the context of this process (ProcessContext()). A failed write to
// standard output is also an error on standard error, exit 1.
int Execute(int argc, char** argv);

}  // namespace norvane::cmd
