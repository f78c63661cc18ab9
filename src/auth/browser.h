// Opening the portal's login page in the user's web browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/desktop.h"

namespace norvane::auth {

// The commands tried in turn to open `url` under the platform's `rules`.
// With BROWSER (`browser_env`) set and not empty, its entries, separated by
// sys::ListSeparator (':', ';' on Windows): each a program and its arguments
// split at spaces, "%s" standing for the URL and "%%" for "%", the URL added
// as the last argument when the entry has no "%s". Otherwise the system's
// openers (sys::SystemUrlOpeners): xdg-open, sensible-browser, x-www-browser
// and www-browser; on Windows rundll32 url.dll,FileProtocolHandler.
std::vector<std::vector<std::string>> BrowserCommands(std::string_view browser_env, std::string_view url,
                                                      sys::DesktopRules rules = sys::kDesktopRules);

// Starts the first command of BrowserCommands (with `browser_env`, the value
// of BROWSER, "" when unset) that can be started, in a session of its own with
// its output discarded, and returns at once; nothing waits for it. When none
// starts, nothing happens: the caller has printed the address for the user to
// open by hand.
void OpenBrowser(const std::string& url, std::string_view browser_env);

}  // namespace norvane::auth
