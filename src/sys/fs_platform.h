// What each platform's fs.cc gives the neutral half of sys/fs.h besides the
// calls of sys/fs.h itself.
#pragma once

#include <string>
#include <string_view>

#include "sys/fs.h"
#include "sys/os_error.h"

namespace norvane::sys {

// True when `path` holds a NUL byte, which no system call can take.
inline bool HasNulChar(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens the resolved path `real` for reading when it is a regular file,
// refusing a link swapped in at its last element; a FIFO never blocks.
// `path` names it in the errors of OpenInside.
Result<Fd> OpenRegularAt(const std::string& path, const std::string& real);

}  // namespace norvane::sys
