#include "cli/parser.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvane::cli {

namespace {

bool IsFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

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

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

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

void Command::Add(Command* child) {
  child->parent = this;
  children.push_back(child);
}

Command* Command::Find(std::string_view word) const {
  for (Command* c : children) {
    if (c->Name() == word) return c;
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c;
  }
  return nullptr;
}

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

}  // namespace norvane::cli
