// Finds the on-demand library's table: opens libnorvane-heavy.so beside the
// executable, or, in the static executable, takes the one built in.
#include "sys/heavy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "sys/fs.h"

namespace norvane::sys {

std::string ExecutablePath() { return RealPath("/proc/self/exe"); }

#if NORVANE_STATIC_EXECUTABLE
// The static executable of the npm package: the table is built in.
Result<const NorvaneHeavyApi*> Heavy() { return norvane_heavy_api(); }
Status HeavyFound() { return {}; }
#else
namespace {
constexpr const char* kLibrary = "libnorvane-heavy.so";
}  // namespace

Status HeavyFound() {
  if (Exists(JoinPath(ExecutableDir(), kLibrary))) return {};
  // Not there: the loader says so in its own words, at once.
  if (auto heavy = Heavy(); !heavy) return Unexpected(heavy.error());
  return {};
}

Result<const NorvaneHeavyApi*> Heavy() {
  static std::once_flag once;
  static Result<const NorvaneHeavyApi*> loaded = Fail("not loaded");
  std::call_once(once, [] {
    std::string path = JoinPath(ExecutableDir(), kLibrary);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded = Failf("could not load {}: {}", kLibrary, why != nullptr ? why : "unknown error");
      return;
    }
    using Entry = const NorvaneHeavyApi* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "norvane_heavy_api"));
    const NorvaneHeavyApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->abi != kHeavyAbi) {
      loaded = Failf("could not load {}: it does not match this norvane build", path);
      return;
    }
    loaded = api;
  });
  return loaded;
}
#endif

}  // namespace norvane::sys
