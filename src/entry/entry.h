// The entry module src/entry.ts: imports every page component of the
// manifest and exports the route-to-component map the bundle starts from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace norvane::entry {

// Writes src/entry.ts under `root` (creating src/). Errors: "failed to create
// src directory: ..." or the write's own error.
base::Status WriteEntry(const std::string& root, const manifest::SpaceManifest& m);

// The text of the entry module for the project at `root`; never fails.
// Whatever the pages hold, it is a valid module: routes and import paths are
// quoted literals, and every binding is an identifier of its own.
std::string Generate(const std::string& root, const manifest::SpaceManifest& m);

// One manifest page as the entry module imports it.
struct PageInfo {
  std::string VarName;    // identifier of the imported component, unique among the pages
  std::string Import;     // module path in the import line: prefix + Component
  std::string Path;       // the page's route, unchanged
  std::string Component;  // component path as written or derived
};

// The pages of `m` in manifest order, import paths starting with `prefix`.
// A derived name that is no identifier is repaired ("a/b" gives A_bPage,
// "2fa" _2faPage); one an earlier page took gets the first free suffix
// 2, 3, ... (XPage, XPage2).
std::vector<PageInfo> ResolvePages(const manifest::SpaceManifest& m, std::string_view prefix);

// Upper-cases the first code point and each one after a dropped hyphen
// ("task-list" -> "TaskList"); everything else stays as it is.
std::string capitalize(std::string_view s);

}  // namespace norvane::entry
