#include "sys/desktop.h"

namespace norvane::sys {

char ListSeparator(DesktopRules rules) { return rules == DesktopRules::kWindows ? ';' : ':'; }

std::vector<std::vector<std::string>> SystemUrlOpeners(std::string_view url, DesktopRules rules) {
  const std::string address(url);
  if (rules == DesktopRules::kWindows) {
    // The handler the shell itself uses for an address; unlike "start", it
    // needs no command interpreter, so nothing in the address is taken as
    // shell syntax.
    return {{"rundll32", "url.dll,FileProtocolHandler", address}};
  }
  return {{"xdg-open", address}, {"sensible-browser", address}, {"x-www-browser", address}, {"www-browser", address}};
}

}  // namespace norvane::sys
