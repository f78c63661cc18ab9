// Whole-file reading and writing for tests, which set up and inspect folders
// directly. The tool itself reads through the link policy of sys/fs.h and
// writes user files atomically; nothing in it needs these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/fs.h"

namespace norvane::test {

// Reads a whole file. Errors: "open <path>: ...", "read <path>: ...".
inline sys::Result<std::string> ReadFile(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sys::Unexpected(sys::PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Unexpected(sys::PathError("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Creates or truncates `path` with `mode` (before the umask) and writes `data` in place.
inline sys::Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sys::Unexpected(sys::PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::Unexpected(sys::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace norvane::test
