#include "cli/help.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvane::cli {

namespace {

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

}  // namespace norvane::cli
