// Build settings compiled into the tool (see CMakeLists.txt), below every
// layer so that any of them may read one.
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"

namespace norvane {

// The tool's version: project(VERSION) in CMakeLists.txt, its one source.
inline const std::string kVersion = NORVANE_VERSION;

// The portal address used when `login --portal` is not given.
inline constexpr std::string_view kDefaultPortal = NORVANE_DEFAULT_PORTAL;

// The npm registry `update` asks when npm's own settings name none.
inline constexpr std::string_view kDefaultRegistry = NORVANE_NPM_REGISTRY;

// The module path `update` installs from on the go channel ("<path>@latest").
inline constexpr std::string_view kGoModule = NORVANE_GO_MODULE;

}  // namespace norvane
