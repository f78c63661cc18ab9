#include "sys/clock.h"

namespace norvane::sys {

namespace {

std::string Format(const std::tm& tm, const char* format) {
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

}  // namespace

// gmtime_r and localtime_r: MinGW has them too (_POSIX_THREAD_SAFE_FUNCTIONS).
std::string FormatUtc(std::time_t when, const char* format) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  return Format(utc, format);
}

std::string FormatLocal(std::time_t when, const char* format) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return Format(local, format);
}

}  // namespace norvane::sys
