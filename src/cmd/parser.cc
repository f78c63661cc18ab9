#include "cmd/parser.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvane::cmd {

namespace {

// A lone "-" is a positional, and the size test also keeps word[0] off an empty word. "--" does
// count as a flag word, so callers have to test for it themselves.
bool IsFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Looks at the command's own flags only, by long name without the dashes; a parent's flags are not
// inherited. Gives nullptr when none matches.
const Flag* FindFlag(const Command& cmd, std::string_view name) {
  for (const Flag& f : cmd.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The flag of `cmd` whose short form is `letter`, or nullptr.
const Flag* FindShorthand(const Command& cmd, char letter) {
  for (const Flag& f : cmd.flags) {
    if (f.shorthand == letter) return &f;
  }
  return nullptr;
}

// True when a text flag for which `match` holds exists anywhere in the tree.
template <typename Match>
bool AnyTextFlag(const Command& cmd, const Match& match) {
  // The whole tree is searched because the first pass of Parse asks before the selected command is
  // known. A spelling therefore has to be a text flag in every command that uses it: if it were
  // boolean in one, the word after it would be skipped there too.
  if (std::any_of(cmd.flags.begin(), cmd.flags.end(), [&](const Flag& f) { return f.text != nullptr && match(f); })) {
    return true;
  }
  return std::any_of(cmd.children.begin(), cmd.children.end(),
                     [&](const Command* c) { return AnyTextFlag(*c, match); });
}

// True when the flag word `word` is a text flag of some command given without
// its value ("--portal", "-C"; not "--portal=x", "-Cdir"), so that the next
// word is that value and not a command name.
bool TakesNextWord(const Command& root, std::string_view word) {
  if (word.rfind("--", 0) == 0) {
    std::string_view name = word.substr(2);
    return name.find('=') == std::string_view::npos && AnyTextFlag(root, [&](const Flag& f) { return f.name == name; });
  }
  // In a group of letters the first text flag takes the rest of the word.
  for (size_t k = 1; k < word.size(); ++k) {
    // For "-C" the match is at k = 1 and the size is 2, so the value is the next word; for "-Cdir"
    // the size is 5 and the value is already in the word.
    if (AnyTextFlag(root, [&](const Flag& f) { return f.shorthand == word[k]; })) return k + 1 == word.size();
  }
  return false;
}

// The parse error of a folder flag given an empty value ("-C ''", "--path="):
// an unset shell variable in its place must not leave the command working on
// whatever folder it stands in.
std::optional<std::string> EmptyFolderError(const Flag& flag, std::string_view value, std::string_view spelled) {
  if (flag.value_name != "DIR" || !value.empty()) return std::nullopt;
  return fmt::format("empty folder name for {}: name a folder, or leave the flag out", spelled);
}

// Reads argv[i], a word of one-letter flags: -h and the command's short flags
// ("-C dir", "-Cdir", "-C=dir"). A text flag takes the rest of the word, or
// else the next word (advancing `i`). Returns the parse error, if any.
std::optional<std::string> ParseShorthands(const Command& cmd, const std::vector<std::string>& argv, size_t& i,
                                           Invocation& inv) {
  const std::string& word = argv[i];
  for (size_t k = 1; k < word.size(); ++k) {
    const char letter = word[k];
    if (letter == 'h') {
      inv.help = true;
      continue;
    }
    const Flag* flag = FindShorthand(cmd, letter);
    if (flag == nullptr) return fmt::format("unknown shorthand flag: '{}' in {}", letter, word);
    if (flag->boolean != nullptr) {
      inv.flags.*flag->boolean = true;
      continue;
    }
    if (k + 1 < word.size()) {
      std::string_view rest = std::string_view(word).substr(k + 1);
      if (rest.front() == '=') rest.remove_prefix(1);
      inv.flags.*flag->text = std::string(rest);
      return EmptyFolderError(*flag, rest, fmt::format("-{}", letter));
    }
    if (i + 1 >= argv.size()) return fmt::format("flag needs an argument: '{}' in {}", letter, word);
    inv.flags.*flag->text = argv[++i];
    return EmptyFolderError(*flag, argv[i], fmt::format("-{}", letter));
  }
  return std::nullopt;
}

// Accepts just these spellings; others, such as "yes" or an empty value, give nullopt, which Parse
// turns into an error.
std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Levenshtein distance (insert, delete or replace one character, each at cost 1), with one row of
// the table kept at a time. For "ab" and "ba" the row goes from 0 1 2 to 1 1 1 to 2 1 2, so two
// swapped letters cost 2, just within the limit in Suggestions.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The value from the row above is saved before it is overwritten, since the next column
      // needs it as its diagonal.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// With suggestions the message runs over several lines and ends in a newline; without them it is a
// single line with no newline.
std::string UnknownCommand(const Command& parent, std::string_view word) {
  std::string msg = fmt::format("unknown command \"{}\" for \"{}\"", word, parent.Path());
  std::vector<std::string> near = Suggestions(parent, word);
  if (!near.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const std::string& s : near) msg += "\t" + s + "\n";
  }
  return msg;
}

}  // namespace

std::string Command::Path() const { return parent == nullptr ? Name() : parent->Path() + " " + Name(); }

// Stores the address of both commands, not a copy, so neither may move or be destroyed while the
// tree is in use. Adding a child to a second parent would redirect its Path() to that one.
void Command::Add(Command* child) {
  child->parent = this;
  children.push_back(child);
}

// Searches direct children only and matches exactly. The first child added wins if a name or alias
// occurs twice.
Command* Command::Find(std::string_view word) const {
  for (Command* c : children) {
    if (c->Name() == word) return c;
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c;
  }
  return nullptr;
}

// Close means at most two edits away or starting with the typed word: "pub" is four edits from
// "publish" but is its prefix. An empty word is kept out of the prefix test, which it would pass
// for every name. A match on an alias still lists the command's main name, and the break lists it
// once.
std::vector<std::string> Suggestions(const Command& parent, std::string_view word) {
  std::vector<std::string> out;
  for (const Command* c : parent.children) {
    std::vector<std::string> names{c->Name()};
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
    for (const std::string& n : names) {
      bool close = EditDistance(n, word) <= 2 || (!word.empty() && n.rfind(word, 0) == 0);
      if (close) {
        out.push_back(c->Name());
        break;
      }
    }
  }
  return out;
}

Invocation Parse(Command& root, const std::vector<std::string>& argv) {
  Invocation inv;
  inv.command = &root;

  // First pass: follow the command words down the tree. Flags are skipped
  // (with the value of a text flag given as the next word).
  std::vector<bool> consumed(argv.size(), false);
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    if (IsFlagWord(word)) {
      if (TakesNextWord(root, word)) ++i;
      continue;
    }
    Command* next = inv.command->Find(word);
    if (next == nullptr) break;
    inv.command = next;
    consumed[i] = true;
  }

  // Second pass: the flags of the selected command, and the positionals.
  Command& cmd = *inv.command;
  bool only_positionals = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (consumed[i]) continue;
    const std::string& word = argv[i];
    if (only_positionals || !IsFlagWord(word)) {
      inv.args.push_back(word);
      continue;
    }
    if (word == "--") {
      only_positionals = true;
      continue;
    }
    if (word.rfind("--", 0) != 0) {
      if (std::optional<std::string> error = ParseShorthands(cmd, argv, i, inv)) {
        inv.error = std::move(error);
        return inv;
      }
      continue;
    }
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help") {
      if (value && !ParseBool(*value)) {
        inv.error = fmt::format("invalid argument \"{}\" for \"--help\" flag: expected true or false", *value);
        return inv;
      }
      inv.help = !value || *ParseBool(*value);
      continue;
    }
    const Flag* flag = FindFlag(cmd, body);
    if (flag == nullptr) {
      inv.error = fmt::format("unknown flag: --{}", body);
      return inv;
    }
    if (flag->boolean != nullptr) {
      std::optional<bool> b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) {
        inv.error = fmt::format("invalid argument \"{}\" for \"--{}\" flag: expected true or false", *value, body);
        return inv;
      }
      inv.flags.*flag->boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        inv.error = fmt::format("flag needs an argument: --{}", body);
        return inv;
      }
      value = argv[++i];
    }
    if (auto empty = EmptyFolderError(*flag, *value, fmt::format("--{}", body))) {
      inv.error = std::move(*empty);
      return inv;
    }
    inv.flags.*flag->text = *value;
  }

  // A word that matched no command under a group (the root, `space`) is an
  // error: showing the group's help with exit 0 would let a typo pass a CI run.
  if (!inv.help && !cmd.handler && !cmd.children.empty() && !inv.args.empty()) {
    inv.error = UnknownCommand(cmd, inv.args.front());
  }
  return inv;
}

namespace {

// Lays out two columns: the left cells are built first so that the widest sets the padding for all
// rows. A flag without a short form starts with six spaces, the length of "  -C, ", so that the
// long names line up.
std::string FlagsBlock(const Command& cmd) {
  struct Row {
    std::string left, help;
  };
  std::vector<Row> rows;
  for (const Flag& f : cmd.flags) {
    std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
    if (f.text != nullptr) left += " " + (f.value_name.empty() ? std::string("string") : f.value_name);
    rows.push_back({std::move(left), f.help});
  }
  rows.push_back({"  -h, --help", "help for " + cmd.Name()});
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  std::string out = "Flags:\n";
  for (const Row& r : rows) out += fmt::format("{:<{}}   {}\n", r.left, width, r.help);
  return out;
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string out = "Usage:\n";
  // The last part is the command's use text, while the commands above it appear by name only.
  std::string path = cmd.parent == nullptr ? cmd.Name() : cmd.parent->Path() + " " + cmd.use;
  if (cmd.handler) out += "  " + path + " [flags]\n";
  if (!cmd.children.empty()) out += "  " + cmd.Path() + " [command]\n";
  if (!cmd.aliases.empty()) {
    out += "\nAliases:\n  " + cmd.Name();
    for (const std::string& a : cmd.aliases) out += ", " + a;
    out += "\n";
  }
  if (!cmd.children.empty()) {
    size_t width = 0;
    for (const Command* c : cmd.children) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : cmd.children) out += fmt::format("  {:<{}}   {}\n", c->Name(), width, c->short_help);
  }
  out += "\n" + FlagsBlock(cmd);
  if (!cmd.children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", cmd.Path());
  }
  return out;
}

std::string HelpText(const Command& cmd) {
  const std::string& about = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  std::string out;
  if (!about.empty()) out += about + "\n\n";
  return out + UsageText(cmd);
}

namespace {

// Words that complete after `cmd`: its subcommands with their aliases, then
// its flags.
std::string CompletionWords(const Command& cmd) {
  // Joined by single spaces because the script passes the list to compgen -W, which splits it on
  // white space.
  std::string words;
  auto add = [&](const std::string& w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  for (const Command* c : cmd.children) {
    add(c->Name());
    for (const std::string& a : c->aliases) add(a);
  }
  for (const Flag& f : cmd.flags) {
    add("--" + f.name);
    if (f.shorthand != 0) add(std::string("-") + f.shorthand);
  }
  add("--help");
  return words;
}

// Every command in the tree, with the command words that lead to it.
void Walk(const Command& cmd, std::vector<std::string>& path,
          std::vector<std::pair<std::vector<std::string>, const Command*>>& out) {
  out.emplace_back(path, &cmd);
  for (const Command* c : cmd.children) {
    // Each alias gets its own entry, and so does everything below it: a command with one alias in
    // a group with two is listed 2 * 3 = 6 times. The push and pop leave `path` as it was for the
    // next name.
    std::vector<std::string> names{c->Name()};
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
    for (const std::string& n : names) {
      path.push_back(n);
      Walk(*c, path, out);
      path.pop_back();
    }
  }
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// The spellings of every text flag in the tree ("--path", "-C"), each once,
// and those of the flags whose value is a folder.
struct TextFlagWords {
  std::vector<std::string> all, folders;
};

void CollectTextFlags(const Command& cmd, TextFlagWords& out) {
  for (const Flag& f : cmd.flags) {
    if (f.text == nullptr) continue;
    std::vector<std::string> spellings{"--" + f.name};
    if (f.shorthand != 0) spellings.push_back(std::string("-") + f.shorthand);
    for (const std::string& s : spellings) {
      // The first command that has a spelling decides whether it counts as a folder flag; later
      // ones with the same spelling are skipped.
      if (std::find(out.all.begin(), out.all.end(), s) != out.all.end()) continue;
      out.all.push_back(s);
      if (f.value_name == "DIR") out.folders.push_back(s);
    }
  }
  for (const Command* c : cmd.children) CollectTextFlags(*c, out);
}

}  // namespace

// Returns the script as text. The bash and zsh scripts share one function body, while fish tests a
// condition on each entry.
sys::Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  std::vector<std::string> path;
  Walk(root, path, all);
  const std::string prog = root.Name();
  TextFlagWords text_flags;
  CollectTextFlags(root, text_flags);

  if (shell == "bash" || shell == "zsh") {
    std::string cases;
    for (const auto& [words, cmd] : all) {
      // The root's path is empty, so its label is "", which matches while no command word has been
      // typed.
      cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", Join(words, " "), CompletionWords(*cmd));
    }
    std::string fn = "_" + prog + "_complete";
    // The value after a text flag is no command word; after a folder flag
    // the folders are offered.
    std::string skip_value, folder_value;
    if (!text_flags.all.empty()) {
      // Placed ahead of the `-*` pattern because a shell case takes the first match: otherwise
      // "--path" would be skipped alone and its value would join the path. With no text flags the
      // string stays empty, since a case branch needs a pattern.
      skip_value = fmt::format("{}) i=$((i + 1)); continue ;; ", Join(text_flags.all, "|"));
    }
    if (!text_flags.folders.empty()) {
      folder_value = fmt::format(
          "  case \"${{COMP_WORDS[COMP_CWORD-1]}}\" in {}) COMPREPLY=($(compgen -d -- \"$cur\")); return ;; esac\n",
          Join(text_flags.folders, "|"));
    }
    // Doubled braces come out as single ones in the script. The folder case stands before the loop
    // so that it can return early, and the loop stops short of the word being typed.
    std::string body = fmt::format(
        "{0}() {{\n"
        "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" words=\"\" i w\n"
        "{2}"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    w=\"${{COMP_WORDS[i]}}\"\n"
        "    case \"$w\" in {3}-*) continue ;; esac\n"
        "    path=\"${{path:+$path }}$w\"\n"
        "  done\n"
        "  case \"$path\" in\n"
        "{1}"
        "    *) words=\"\" ;;\n"
        "  esac\n"
        "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "}}\n",
        fn, cases, folder_value, skip_value);
    if (shell == "bash") {
      return fmt::format("# bash completion for {0}\n{1}complete -F {2} {0}\n", prog, body, fn);
    }
    // zsh looks for #compdef on the first line, and bashcompinit supplies the `complete` and
    // `compgen` that the shared body relies on.
    return fmt::format("#compdef {0}\n# zsh completion for {0}\nautoload -U +X bashcompinit && bashcompinit\n{1}complete -F {2} {0}\n",
                       prog, body, fn);
  }
  if (shell == "fish") {
    // __<prog>_at succeeds when the command words typed so far (flags and
    // the values of text flags left out) are its arguments.
    std::string out = fmt::format(
        "# fish completion for {0}\n"
        "function __{0}_at\n"
        "  set -l words (commandline -opc)\n"
        "  set -e words[1]\n"
        "  set -l path\n"
        "  set -l skip 0\n"
        "  for w in $words\n"
        "    if test $skip = 1\n"
        "      set skip 0\n"
        "    else if contains -- $w {1}\n"
        "      set skip 1\n"
        "    else if not string match -q -- '-*' $w\n"
        "      set path $path $w\n"
        "    end\n"
        "  end\n"
        "  test \"$path\" = \"$argv\"\n"
        "end\n"
        "complete -c {0} -f\n",
        prog, Join(text_flags.all, " "));
    for (const auto& [words, cmd] : all) {
      // For the root no arguments follow the function name, which equals the empty path before a
      // command is typed.
      std::string cond = fmt::format("__{}_at {}", prog, Join(words, " "));
      for (const Command* c : cmd->children) {
        std::vector<std::string> names{c->Name()};
        names.insert(names.end(), c->aliases.begin(), c->aliases.end());
        out += fmt::format("complete -c {} -n '{}' -a '{}' -d '{}'\n", prog, cond, Join(names, " "), c->short_help);
      }
      for (const Flag& f : cmd->flags) {
        std::string extra = f.shorthand != 0 ? fmt::format(" -s {}", f.shorthand) : "";
        // -x demands a value and leaves out plain files, so only the folders from -a are offered;
        // -r just demands a value.
        if (f.text != nullptr) extra += f.value_name == "DIR" ? " -x -a '(__fish_complete_directories)'" : " -r";
        out += fmt::format("complete -c {} -n '{}' -l {}{} -d '{}'\n", prog, cond, f.name, extra, f.help);
      }
    }
    return out;
  }
  return sys::Failf("unsupported shell \"{}\" (use bash, zsh or fish)", shell);
}

}  // namespace norvane::cmd
