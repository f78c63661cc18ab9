#include "cli/completion.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvane::cli {

namespace {

// Words that complete after `cmd`: its subcommands with their aliases, then
// its flags.
std::string CompletionWords(const Command& cmd) {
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
    std::vector<std::string> names{c->Name()};
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
    for (const std::string& n : names) {
      path.push_back(n);
      Walk(*c, path, out);
      path.pop_back();
    }
  }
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
      if (std::find(out.all.begin(), out.all.end(), s) != out.all.end()) continue;
      out.all.push_back(s);
      if (f.value_name == "DIR") out.folders.push_back(s);
    }
  }
  for (const Command* c : cmd.children) CollectTextFlags(*c, out);
}

}  // namespace

base::Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  std::vector<std::string> path;
  Walk(root, path, all);
  const std::string prog = root.Name();
  TextFlagWords text_flags;
  CollectTextFlags(root, text_flags);

  if (shell == "bash" || shell == "zsh") {
    std::string cases;
    for (const auto& [words, cmd] : all) {
      cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", fmt::join(words, " "), CompletionWords(*cmd));
    }
    std::string fn = "_" + prog + "_complete";
    // The value after a text flag is no command word; after a folder flag
    // the folders are offered.
    std::string skip_value, folder_value;
    if (!text_flags.all.empty()) {
      skip_value = fmt::format("{}) i=$((i + 1)); continue ;; ", fmt::join(text_flags.all, "|"));
    }
    if (!text_flags.folders.empty()) {
      folder_value = fmt::format(
          "  case \"${{COMP_WORDS[COMP_CWORD-1]}}\" in {}) COMPREPLY=($(compgen -d -- \"$cur\")); return ;; esac\n",
          fmt::join(text_flags.folders, "|"));
    }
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
        prog, fmt::join(text_flags.all, " "));
    for (const auto& [words, cmd] : all) {
      std::string cond = fmt::format("__{}_at {}", prog, fmt::join(words, " "));
      for (const Command* c : cmd->children) {
        std::vector<std::string> names{c->Name()};
        names.insert(names.end(), c->aliases.begin(), c->aliases.end());
        out += fmt::format("complete -c {} -n '{}' -a '{}' -d '{}'\n", prog, cond, fmt::join(names, " "), c->short_help);
      }
      for (const Flag& f : cmd->flags) {
        std::string extra = f.shorthand != 0 ? fmt::format(" -s {}", f.shorthand) : "";
        if (f.text != nullptr) extra += f.value_name == "DIR" ? " -x -a '(__fish_complete_directories)'" : " -r";
        out += fmt::format("complete -c {} -n '{}' -l {}{} -d '{}'\n", prog, cond, f.name, extra, f.help);
      }
    }
    return out;
  }
  return base::Failf("unsupported shell \"{}\" (use bash, zsh or fish)", shell);
}

}  // namespace norvane::cli
