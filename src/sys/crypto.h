// Hashing through the on-demand library (sys/heavy.h). Each call fails only
// when that library cannot be loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/os_error.h"

namespace norvane::sys {

// The digest and the length of a file read in pieces under the link policy
// of OpenInside (a regular file at or below `root`; a FIFO never blocks).
struct FileDigest {
  std::string hex;    // SHA-256, 64 lower-case hexadecimal digits
  uint64_t size = 0;  // bytes read
};
Result<FileDigest> Sha256File(const std::string& root, const std::string& path);

}  // namespace norvane::sys
