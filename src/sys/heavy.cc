// The platform-neutral part of sys/heavy.h, built on the ExecutablePath of
// sys/posix/heavy.cc or sys/win32/heavy.cc.
#include "sys/heavy.h"

#include "sys/fs.h"

namespace norvane::sys {

std::string ExecutableDir() {
  const std::string self = ExecutablePath();
  return self.empty() ? "" : DirName(self);
}

}  // namespace norvane::sys
