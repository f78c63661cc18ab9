// Help pages and usage texts, rendered from the command records.
#pragma once

#include <string>

#include "cli/command.h"

namespace norvane::cli {

// The command's help page (long help, usage, aliases, subcommands, flags).
std::string HelpText(const Command& cmd);

// The usage part of the help page, printed after a parse error.
std::string UsageText(const Command& cmd);

}  // namespace norvane::cli
