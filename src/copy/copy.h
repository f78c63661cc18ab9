// The recursive folder copy that installs a built space, and where installed
// spaces live: ~/.norvane/spaces/<id>/.
#pragma once

#include <string>

#include "sys/error.h"

namespace norvane::copy {

// Copies the tree under `src` into `dst`, creating `dst` and every folder on
// the way (0755) and every file with 0666 before the umask; files already in
// `dst` are overwritten, others are left alone. Entries are visited in
// lexical order; symbolic links are read through but never descended into,
// and a link that resolves outside `src` is refused. The first failure stops
// the copy and is returned ("failed to open %s: ...", "failed to create %s:
// ...", "failed to copy to %s: ...", or a folder-creation error unwrapped).
sys::Status Dir(const std::string& src, const std::string& dst);

// The spaces folder, <home>/.norvane/spaces; fails when the home folder
// cannot be determined.
sys::Result<std::string> SpacesDir();

// Checks that `id` can serve as exactly one folder name: not empty, not "."
// or "..", no slash, backslash, NUL or other control character. The error
// names the id, control characters written as \u00XX.
sys::Status CheckID(const std::string& id);

// The install folder of a space, <spaces folder>/<id>; fails on a home folder
// that cannot be determined or an id refused by CheckID.
sys::Result<std::string> InstallDir(const std::string& id);

}  // namespace norvane::copy
