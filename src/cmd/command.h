// The command records, the flag variables they write, and the outcome type
// that handlers hand back to Execute.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace norvane::cmd {

// How a handler ended. kReported: it already printed its error line; the
// process exits with 1 and the parser adds nothing.
enum class Exit { kOk, kReported };

// A handler's result: an Exit, or an Error that Execute reports the way the
// parser reports its own errors (message and usage on standard error, exit 1).
using Outcome = tl::expected<Exit, sys::Error>;

struct Command;
using Handler = std::function<Outcome(const Command&, const std::vector<std::string>&)>;

// A long flag ("--name"); exactly one of `boolean` and `text` is set.
struct Flag {
  std::string name;
  std::string help;
  bool* boolean = nullptr;
  std::string* text = nullptr;
};

// One command of the tree.
struct Command {
  std::string use;  // name, optionally followed by an argument hint
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  Handler handler;  // empty: the command shows its help
  std::vector<Flag> flags;
  std::vector<Command*> children;
  Command* parent = nullptr;

  // The first word of the use line.
  std::string Name() const { return use.substr(0, use.find(' ')); }
  // "norvane space build": the names from the root down to this command.
  std::string Path() const;
  // Attaches `child` under this command.
  void Add(Command* child);
  // The child selected by `word` (a name or an alias), or nullptr.
  Command* Find(std::string_view word) const;
};

// Prints `msg` as an error line and returns kReported.
Outcome Stop(std::string_view msg);

// Flag variables, written by the parser before a handler runs.
extern bool entryOnly;
extern bool cleanAll;
extern bool cleanDryRun;
extern bool withTests;
extern std::string loginPortal;
extern bool publishDryRun;
extern bool publishYes;
extern std::string publishBump;

}  // namespace norvane::cmd
