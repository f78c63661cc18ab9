// Build settings compiled into the tool (see CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"

namespace norvane::cmd {

// The tool's version: project(VERSION) in CMakeLists.txt, its one source.
inline const std::string kVersion = NORVANE_VERSION;

// The portal address used when `login --portal` is not given.
inline constexpr std::string_view kDefaultPortal = NORVANE_DEFAULT_PORTAL;

}  // namespace norvane::cmd
