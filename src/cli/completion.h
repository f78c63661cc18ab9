// Shell completion scripts, generated from the command tree.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace norvane::cli {

// Completion script for "bash", "zsh" or "fish", generated from the tree.
base::Result<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace norvane::cli
