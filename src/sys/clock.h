// Wall-clock times as text, in UTC or in the user's time zone.
#pragma once

#include <ctime>
#include <string>

namespace norvane::sys {

// `when` in UTC through strftime's `format` ("%Y-%m-%dT%H:%M:%SZ").
std::string FormatUtc(std::time_t when, const char* format);

// `when` in the local time zone through strftime's `format` ("%H:%M:%S").
std::string FormatLocal(std::time_t when, const char* format);

}  // namespace norvane::sys
