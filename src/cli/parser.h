// The command-line parser over the command tree: finds the command, reads its
// flags, and suggests names for a mistyped command. Help pages are in
// cli/help.h, completion scripts in cli/completion.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace norvane::cli {

// What the command line asks for.
struct Invocation {
  Command* command = nullptr;      // the selected command (root when none)
  std::vector<std::string> args;   // positional arguments after the command
  bool help = false;               // -h/--help was given
  FlagValues flags;                // the flags given, the rest at their defaults
  std::optional<std::string> error;  // a parse error, reported with `command`'s usage
};

// Parses `argv` (without the program name) against the tree under `root`,
// writing flag values into the invocation's `flags`.
Invocation Parse(Command& root, const std::vector<std::string>& argv);

// Command names (and aliases) under `parent` within edit distance 2 of `word`,
// or having it as a prefix.
std::vector<std::string> Suggestions(const Command& parent, std::string_view word);

}  // namespace norvane::cli
