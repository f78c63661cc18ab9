// The platform this executable was built for.
#pragma once

#include <string_view>

namespace norvane::sys {

// The platform named as its npm package is: "linux-x64", "linux-arm64",
// "win32-x64", "darwin-arm64", ...
inline constexpr std::string_view kPlatformName =
#if defined(_WIN32)
    "win32-"
#elif defined(__APPLE__)
    "darwin-"
#else
    "linux-"
#endif
#if defined(__aarch64__)
    "arm64";
#else
    "x64";
#endif

}  // namespace norvane::sys
