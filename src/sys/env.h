// Reading the tool's own environment.
#pragma once

#include <initializer_list>
#include <string>

namespace norvane::sys {

// The value of the first of `names` that is set to more than white space,
// without its surrounding white space; "" when none is. For settings that
// come in several spellings (https_proxy / HTTPS_PROXY, npm_config_registry).
std::string FirstSetEnv(std::initializer_list<const char*> names);

}  // namespace norvane::sys
