#include "sys/env.h"

#include <cstdlib>

#include "sys/text.h"

namespace norvane::sys {

std::string FirstSetEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string_view trimmed = TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace norvane::sys
