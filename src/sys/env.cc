#include "sys/env.h"

#include <cstdlib>

#include "base/text.h"

namespace norvane::sys {

bool EnvNameLess::operator()(std::string_view a, std::string_view b) const {
#ifdef _WIN32
  return base::AsciiLower(a) < base::AsciiLower(b);
#else
  return a < b;
#endif
}

std::optional<std::string> EnvValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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
