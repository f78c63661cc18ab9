// What the desktop offers for opening an address in the user's web browser,
// per platform. Both rule sets are here, so either can be looked at (and
// tested) on any system; kDesktopRules is the one in force.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::sys {

// A platform's rules for opening addresses.
enum class DesktopRules {
  kPosix,    // xdg-open and the Debian alternatives; lists split at ':'
  kWindows,  // the URL protocol handler through rundll32; lists split at ';'
};

// The rules of the system the tool runs on.
#ifdef _WIN32
inline constexpr DesktopRules kDesktopRules = DesktopRules::kWindows;
#else
inline constexpr DesktopRules kDesktopRules = DesktopRules::kPosix;
#endif

// The character between the entries of a list in an environment variable
// such as BROWSER: ':', or ';' on Windows, where ':' follows a drive letter.
char ListSeparator(DesktopRules rules = kDesktopRules);

// The commands (program first, then its arguments) that open `url` in the
// user's default browser, tried in turn.
std::vector<std::vector<std::string>> SystemUrlOpeners(std::string_view url, DesktopRules rules = kDesktopRules);

}  // namespace norvane::sys
