// Deleting files and trees without ever following a symbolic link: a link is
// removed itself, and what it points to stays.
#pragma once

#include <string>

#include "sys/os_error.h"

namespace norvane::sys {

// Removes the file or link `path`; nothing there is success. Error: "remove <path>: ...".
Status RemoveFile(const std::string& path);

// Removes one entry: a file, a link (not its target) or an empty folder.
// Error: "remove <path>: directory not empty" and the like.
Status Remove(const std::string& path);

// Removes `path` and, when it is a real folder, everything below it. Links
// met on the way are unlinked, never entered. A missing `path` is success.
// Entries that cannot be removed are left and the walk goes on with the rest;
// the first failure is returned ("unlinkat <path>: permission denied").
Status RemoveAll(const std::string& path);

}  // namespace norvane::sys
