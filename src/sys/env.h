// Reading the tool's own environment.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::sys {

// The order of environment variable names: exact on POSIX systems; on
// Windows, where names are case-insensitive ("Path" is PATH), ASCII case is
// ignored.
struct EnvNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The value of the variable `name` in the tool's own environment, or nullopt
// when it is unset.
std::optional<std::string> EnvValue(const char* name);

// The value of the first of `names` that is set to more than white space,
// without its surrounding white space; "" when none is. For settings that
// come in several spellings (https_proxy / HTTPS_PROXY, npm_config_registry).
std::string FirstSetEnv(std::initializer_list<const char*> names);

// The process's environment as (name, value) pairs, in the order the system
// keeps them; entries without "=" are left out.
std::vector<std::pair<std::string, std::string>> EnvironmentEntries();

// The words of the tool's command line after the program's name, in UTF-8:
// argv as given on POSIX systems; on Windows, where argv is in the ANSI code
// page, the UTF-16 command line split by the system's own rules.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// FirstSetEnv over another environment: `lookup` gives a variable's value,
// or nullptr when it is unset.
std::string FirstSetEnv(std::initializer_list<const char*> names,
                        const std::function<const char*(const char*)>& lookup);

}  // namespace norvane::sys
