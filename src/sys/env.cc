#include "sys/env.h"

#include <cstdlib>

#include "base/text.h"

namespace norvane::sys {

std::string FirstSetEnv(std::initializer_list<const char*> names) {
  return FirstSetEnv(names, [](const char* name) { return std::getenv(name); });
}

std::string FirstSetEnv(std::initializer_list<const char*> names,
                        const std::function<const char*(const char*)>& lookup) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value == nullptr) continue;
    std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace norvane::sys
