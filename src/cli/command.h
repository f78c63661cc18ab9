// The command records, the flag values the parser writes, and the outcome
// type that handlers hand back to Execute. The handlers themselves and the
// context they run in belong to cmd/; here a handler is only a callable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvane::cmd {
struct Context;
}  // namespace norvane::cmd

namespace norvane::cli {

// How a handler ended. kReported: it already printed its error line; the
// process exits with 1 and the parser adds nothing.
enum class Exit { kOk, kReported };

// A handler's result: an Exit, or an Error that Execute reports the way the
// parser reports its own errors (message and usage on standard error, exit 1).
using Outcome = tl::expected<Exit, base::Error>;

// The values of every command's flags for one run, as the parser read them
// from the command line; a flag not given keeps its default.
struct FlagValues {
  bool entry_only = false;       // build --entry-only
  bool clean_all = false;        // clean --all
  bool clean_dry_run = false;    // clean --dry-run
  bool with_tests = false;       // scaffold --with-tests
  std::string login_portal;      // login --portal
  bool publish_dry_run = false;  // publish --dry-run
  bool publish_yes = false;      // publish --yes
  std::string publish_bump;      // publish --bump
  bool check_fix = false;        // check --fix
  std::string project_path;      // --path/-C of the commands that open a project
  bool json = false;             // --json of validate, build, run, whoami, publish, check, version
};

struct Command;
using Handler = std::function<Outcome(const cmd::Context&, const Command&, const std::vector<std::string>&)>;

// A long flag ("--name"), optionally with a one-letter form ("-C"), and the
// member of FlagValues it sets; exactly one of `boolean` and `text` is set.
struct Flag {
  std::string name;
  std::string help;
  bool FlagValues::*boolean = nullptr;
  std::string FlagValues::*text = nullptr;
  char shorthand = 0;      // the letter of the short form; 0: none
  std::string value_name;  // a text flag's value in help; "" shows "string"; "DIR" also completes folders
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

}  // namespace norvane::cli
