#include "cli/completion.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace norvane::cli {

namespace {

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// The names of `cmd`'s subcommands with their aliases.
std::vector<std::string> ChildNames(const Command& cmd) {
  std::vector<std::string> names;
  for (const Command* c : cmd.children) {
    names.push_back(c->Name());
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
  }
  return names;
}

// Words that complete after `cmd`: its subcommands with their aliases, its
// positional values, then its flags.
std::vector<std::string> CompletionWords(const Command& cmd, const Command& root) {
  std::vector<std::string> words = ChildNames(cmd);
  words.insert(words.end(), cmd.values.begin(), cmd.values.end());
  if (cmd.names_commands) {
    std::vector<std::string> names = ChildNames(root);
    words.insert(words.end(), names.begin(), names.end());
  }
  for (const Flag& f : cmd.flags) {
    words.push_back("--" + f.name);
    if (f.shorthand != 0) words.push_back(std::string("-") + f.shorthand);
  }
  words.push_back("--help");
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

// One line of the completion table: the command words typed so far and the
// words that complete after them.
struct CompletionRow {
  std::string path;
  std::vector<std::string> words;
};

// The table every script reads: one row per command path, and under a command
// that names commands (help) one row per group it can name ("help space").
std::vector<CompletionRow> CompletionTable(const Command& root) {
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  std::vector<std::string> path;
  Walk(root, path, all);
  std::vector<CompletionRow> rows;
  for (const auto& [words, cmd] : all) rows.push_back({Join(words, " "), CompletionWords(*cmd, root)});
  for (const auto& [words, cmd] : all) {
    if (!cmd->names_commands) continue;
    for (const auto& [group_words, group] : all) {
      if (group_words.empty() || group->children.empty()) continue;
      rows.push_back({Join(words, " ") + " " + Join(group_words, " "), ChildNames(*group)});
    }
  }
  return rows;
}

// A text flag's spellings ("--path", "-C") and what completes as its value.
struct TextFlagSpelling {
  std::string word;
  bool folder = false;
  std::vector<std::string> values;
};

// Every text flag's spellings in the tree, each once.
void CollectTextFlags(const Command& cmd, std::vector<TextFlagSpelling>& out) {
  for (const Flag& f : cmd.flags) {
    if (f.text == nullptr) continue;
    std::vector<std::string> spellings{"--" + f.name};
    if (f.shorthand != 0) spellings.push_back(std::string("-") + f.shorthand);
    for (const std::string& s : spellings) {
      if (std::any_of(out.begin(), out.end(), [&](const TextFlagSpelling& t) { return t.word == s; })) continue;
      out.push_back({s, f.value_name == "DIR", f.values});
    }
  }
  for (const Command* c : cmd.children) CollectTextFlags(*c, out);
}

std::vector<std::string> Words(const std::vector<TextFlagSpelling>& flags) {
  std::vector<std::string> out;
  for (const TextFlagSpelling& t : flags) out.push_back(t.word);
  return out;
}

// bash, and zsh through its bash emulation. The loop follows the command
// words down the table; a word that leads nowhere (a positional argument)
// leaves the path where it was, so the flags still complete after it.
std::string BashScript(const std::string& prog, const std::vector<CompletionRow>& table,
                       const std::vector<TextFlagSpelling>& text_flags) {
  std::string cases, known;
  for (const CompletionRow& row : table) {
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", row.path, Join(row.words, " "));
    known += row.path + "|";
  }
  std::string fn = "_" + prog + "_complete";
  // The value after a text flag is no command word; after a folder flag the
  // folders are offered, after a flag with known values those values.
  std::string skip_value, flag_values;
  if (!text_flags.empty()) skip_value = fmt::format("{}) i=$((i + 1)); continue ;; ", Join(Words(text_flags), "|"));
  std::vector<std::string> folders;
  for (const TextFlagSpelling& t : text_flags) {
    if (t.folder) folders.push_back(t.word);
    if (!t.values.empty()) {
      flag_values += fmt::format(" {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;", t.word,
                                 Join(t.values, " "));
    }
  }
  if (!folders.empty()) flag_values += fmt::format(" {}) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;", Join(folders, "|"));
  std::string value_case;
  if (!flag_values.empty()) value_case = fmt::format("  case \"${{COMP_WORDS[COMP_CWORD-1]}}\" in{} esac\n", flag_values);
  return fmt::format(
      "{0}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" words=\"\" i w\n"
      "  local known=\"|{4}\"\n"
      "{2}"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in {3}-*) continue ;; esac\n"
      "    case \"$known\" in *\"|${{path:+$path }}$w|\"*) path=\"${{path:+$path }}$w\" ;; esac\n"
      "  done\n"
      "  case \"$path\" in\n"
      "{1}"
      "    *) words=\"\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n",
      fn, cases, value_case, skip_value, known);
}

// fish: __<prog>_at succeeds when the command words typed so far (flags, the
// values of text flags and positional arguments left out) are its arguments.
std::string FishScript(const Command& root, const std::vector<CompletionRow>& table,
                       const std::vector<TextFlagSpelling>& text_flags) {
  const std::string prog = root.Name();
  std::vector<std::string> known;
  for (const CompletionRow& row : table) known.push_back("'" + row.path + "'");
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
      "      if contains -- (string join ' ' $path $w) {2}\n"
      "        set path $path $w\n"
      "      end\n"
      "    end\n"
      "  end\n"
      "  test \"$path\" = \"$argv\"\n"
      "end\n"
      "complete -c {0} -f\n",
      prog, Join(Words(text_flags), " "), Join(known, " "));
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  std::vector<std::string> path;
  Walk(root, path, all);
  for (const auto& [words, cmd] : all) {
    std::string cond = fmt::format("__{}_at {}", prog, Join(words, " "));
    for (const Command* c : cmd->children) {
      std::vector<std::string> names{c->Name()};
      names.insert(names.end(), c->aliases.begin(), c->aliases.end());
      out += fmt::format("complete -c {} -n '{}' -a '{}' -d '{}'\n", prog, cond, Join(names, " "), c->short_help);
    }
    if (!cmd->values.empty()) out += fmt::format("complete -c {} -n '{}' -a '{}'\n", prog, cond, Join(cmd->values, " "));
    for (const Flag& f : cmd->flags) {
      std::string extra = f.shorthand != 0 ? fmt::format(" -s {}", f.shorthand) : "";
      if (f.text != nullptr) {
        if (f.value_name == "DIR") {
          extra += " -x -a '(__fish_complete_directories)'";
        } else if (!f.values.empty()) {
          extra += fmt::format(" -x -a '{}'", Join(f.values, " "));
        } else {
          extra += " -r";
        }
      }
      out += fmt::format("complete -c {} -n '{}' -l {}{} -d '{}'\n", prog, cond, f.name, extra, f.help);
    }
  }
  // After help: the commands of the tree, and under a group its subcommands.
  for (const CompletionRow& row : table) {
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const auto& entry) { return Join(entry.first, " ") == row.path; });
    if (it != all.end()) continue;
    out += fmt::format("complete -c {} -n '__{}_at {}' -a '{}'\n", prog, prog, row.path, Join(row.words, " "));
  }
  for (const auto& [words, cmd] : all) {
    if (cmd->names_commands) {
      out += fmt::format("complete -c {} -n '__{}_at {}' -a '{}'\n", prog, prog, Join(words, " "),
                         Join(ChildNames(root), " "));
    }
  }
  return out;
}

// A PowerShell single-quoted string: a quote is doubled.
std::string PsQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// PowerShell: a native argument completer over the same table as bash's.
std::string PowerShellScript(const std::string& prog, const std::vector<CompletionRow>& table,
                             const std::vector<TextFlagSpelling>& text_flags) {
  std::string rows, values;
  for (const CompletionRow& row : table) rows += fmt::format("    {} = {}\n", PsQuote(row.path), PsQuote(Join(row.words, " ")));
  for (const TextFlagSpelling& t : text_flags) {
    std::string words = t.folder ? "<folder>" : Join(t.values, " ");
    values += fmt::format("    {} = {}\n", PsQuote(t.word), PsQuote(words));
  }
  return fmt::format(
      "# powershell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName {0} -ScriptBlock {{\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  # The words that complete after each path of command words.\n"
      "  $table = @{{\n"
      "{1}"
      "  }}\n"
      "  # The text flags, each with the values it completes ('' any, '<folder>' folders).\n"
      "  $flagValues = @{{\n"
      "{2}"
      "  }}\n"
      "  # The words before the one under the cursor, the command's name left out.\n"
      "  $typed = @($commandAst.CommandElements | Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |\n"
      "    Select-Object -Skip 1 | ForEach-Object {{ $_.Extent.Text }})\n"
      "  $path = ''\n"
      "  $valueOf = ''\n"
      "  for ($i = 0; $i -lt $typed.Count; $i++) {{\n"
      "    $w = $typed[$i]\n"
      "    if ($flagValues.ContainsKey($w)) {{\n"
      "      if ($i -eq $typed.Count - 1) {{ $valueOf = $w }}\n"
      "      $i++\n"
      "      continue\n"
      "    }}\n"
      "    if ($w.StartsWith('-')) {{ continue }}\n"
      "    # A word that leads nowhere (a positional argument) leaves the path.\n"
      "    $next = if ($path) {{ \"$path $w\" }} else {{ $w }}\n"
      "    if ($table.ContainsKey($next)) {{ $path = $next }}\n"
      "  }}\n"
      "  if ($valueOf) {{\n"
      "    $values = $flagValues[$valueOf]\n"
      "    if ($values -eq '<folder>') {{\n"
      "      Get-ChildItem -Directory -Name -Path . | Where-Object {{ $_ -like \"$wordToComplete*\" }} |\n"
      "        ForEach-Object {{ [System.Management.Automation.CompletionResult]::new($_, $_, 'ProviderContainer', $_) }}\n"
      "      return\n"
      "    }}\n"
      "    $candidates = $values -split ' '\n"
      "  }} else {{\n"
      "    $candidates = $table[$path] -split ' '\n"
      "  }}\n"
      "  $candidates | Where-Object {{ $_ -and $_ -like \"$wordToComplete*\" }} |\n"
      "    ForEach-Object {{ [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }}\n"
      "}}\n",
      prog, rows, values);
}

}  // namespace

base::Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  const std::string prog = root.Name();
  const std::vector<CompletionRow> table = CompletionTable(root);
  std::vector<TextFlagSpelling> text_flags;
  CollectTextFlags(root, text_flags);

  if (shell == "bash") {
    return fmt::format("# bash completion for {0}\n{1}complete -F _{0}_complete {0}\n", prog,
                       BashScript(prog, table, text_flags));
  }
  if (shell == "zsh") {
    return fmt::format(
        "#compdef {0}\n# zsh completion for {0}\nautoload -U +X bashcompinit && bashcompinit\n{1}complete -F "
        "_{0}_complete {0}\n",
        prog, BashScript(prog, table, text_flags));
  }
  if (shell == "fish") return FishScript(root, table, text_flags);
  if (shell == "powershell") return PowerShellScript(prog, table, text_flags);
  return base::Failf("unsupported shell \"{}\" (use bash, zsh, fish or powershell)", shell);
}

}  // namespace norvane::cli
