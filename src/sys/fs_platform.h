// What each platform's fs.cc gives the neutral half of sys/fs.h besides the
// calls of sys/fs.h itself, and what the neutral half gives them back.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "sys/fs.h"
#include "sys/os_error.h"

namespace norvane::sys {

// True when `path` holds a NUL byte, which no system call can take.
inline bool HasNulChar(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens the resolved path `real` for reading when it is a regular file,
// refusing a link swapped in at its last element; a FIFO never blocks.
// `path` names it in the errors of OpenInside. `seen_file`: the caller has
// just seen a regular file there, so no look is needed before opening.
Result<Fd> OpenRegularAt(const std::string& path, const std::string& real, bool seen_file = false);

// The names tried for a new entry of `pattern`: its '*' (at `star`) in turn
// replaced by six random digits, a sequence of its own in every object.
class UniqueNames {
 public:
  UniqueNames(const std::string& pattern, size_t star);
  std::string Next();

 private:
  std::string head_, tail_;
  std::minstd_rand random_;
};

}  // namespace norvane::sys
