// The command layer's names for the parser's records (cli/command.h), and the
// way a handler stops with an error line of its own.
#pragma once

#include <string_view>

#include "cli/command.h"

namespace norvane::cmd {

using cli::Command;
using cli::Exit;
using cli::Flag;
using cli::FlagValues;
using cli::Handler;
using cli::Outcome;

// Prints `msg` as an error line on the context's output and returns kReported.
Outcome ReportError(const Context& ctx, std::string_view msg);

}  // namespace norvane::cmd
