// Entry to the command layer: the built-in template set and Execute.
#pragma once

#include "cmd/command.h"
#include "sys/embed.h"

namespace norvane::cmd {

// The project templates built into the executable; set by main before Execute.
extern sys::EmbeddedFS TemplateFS;

// The command tree, set up on first use.
Command& RootCommand();

// Parses the command line, runs exactly one handler and returns the process
// exit code (0 or 1). An exception that reaches it becomes an error line and
// a failed write to standard output an error on standard error, both exit 1.
int Execute(int argc, char** argv);

}  // namespace norvane::cmd
