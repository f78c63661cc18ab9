/*
 * Turns the browser setting and a URL into argument lists and launches them in order until one
 * starts. BrowserCommands cuts the setting into entries and EntryCommand cuts each entry into
 * words; OpenBrowser runs the result. The URL goes in while words are built, so a space inside it
 * cannot start a new argument.
 */
#include "auth/browser.h"

#include "sys/process.h"

namespace norvane::auth {

namespace {

// One BROWSER entry as a command line for `url`.
std::vector<std::string> EntryCommand(std::string_view entry, std::string_view url) {
  std::vector<std::string> words;
  bool has_url = false;
  size_t i = 0;
  while (i < entry.size()) {
    if (entry[i] == ' ' || entry[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    for (; i < entry.size() && entry[i] != ' ' && entry[i] != '\t'; ++i) {
      // Pairs are consumed from the left, so "%%s" yields a literal "%s" and the URL is still
      // appended. A lone "%" stays.
      if (entry[i] == '%' && i + 1 < entry.size() && entry[i + 1] == 's') {
        word += url;
        has_url = true;
        ++i;
      } else if (entry[i] == '%' && i + 1 < entry.size() && entry[i + 1] == '%') {
        word += '%';
        ++i;
      } else {
        word += entry[i];
      }
    }
    words.push_back(std::move(word));
  }
  if (!words.empty() && !has_url) words.emplace_back(url);
  return words;
}

}  // namespace

std::vector<std::vector<std::string>> BrowserCommands(std::string_view browser_env, std::string_view url,
                                                      sys::DesktopRules rules) {
  if (browser_env.empty()) return sys::SystemUrlOpeners(url, rules);
  std::vector<std::vector<std::string>> commands;
  const char separator = sys::ListSeparator(rules);
  size_t start = 0;
  // "<=" lets a trailing separator yield one last empty entry, which is dropped below; "a:b" stops
  // at start 4.
  while (start <= browser_env.size()) {
    size_t end = browser_env.find(separator, start);
    if (end == std::string_view::npos) end = browser_env.size();
    if (auto command = EntryCommand(browser_env.substr(start, end - start), url); !command.empty()) {
      commands.push_back(std::move(command));
    }
    start = end + 1;
  }
  return commands;
}

void OpenBrowser(const std::string& url, std::string_view browser_env) {
  for (const auto& command : BrowserCommands(browser_env, url)) {
    sys::Process opener(command.front());
    opener.Args(std::vector<std::string>(command.begin() + 1, command.end()));
    // Only a failed start moves on to the next command; a later failure goes unnoticed.
    if (opener.StartDetached()) return;
  }
}

}  // namespace norvane::auth
