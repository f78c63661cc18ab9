// Opens libnorvane-heavy.so, found next to the executable, on first use.
#pragma once

#include "heavy/api.h"
#include "sys/os_error.h"

namespace norvane::sys {

// The on-demand library's interface, loaded once per process. Fails with a
// message naming the library when it or one of its system libraries is missing.
Result<const NorvaneHeavyApi*> Heavy();

// The running executable's real path ("" when unknown).
std::string ExecutablePath();

// The folder that holds the running executable ("" when unknown).
std::string ExecutableDir();

}  // namespace norvane::sys
