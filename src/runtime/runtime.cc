#include "runtime/runtime.h"

#include <cstdio>

#include <fmt/format.h>

#include "sys/fs.h"
#include "sys/text.h"

namespace norvane::runtime {

namespace {

// A progress line on standard output, flushed before a child writes there.
void Progress(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string GetVersion(const std::string& path) {
  sys::Finished f = sys::Process(path).Arg("--version").Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kDiscard).Run();
  if (!f.ok()) return "unknown";
  return std::string(sys::TrimSpace(f.out));
}

sys::Result<Runtime> Detect() {
  for (const char* name : {"bun", "node"}) {
    auto path = sys::LookPath(name);
    if (path) return Runtime{name, *path, GetVersion(*path)};
  }
  return sys::Fail("neither bun nor node found in PATH — install one to continue");
}

sys::Status Runtime::EnsureDeps(const std::string& dir) const {
  if (sys::Exists(sys::JoinPath(dir, "node_modules"))) return {};
  const bool bun = Name == "bun";
  Progress(fmt::format("  Installing dependencies ({} install)...\n", bun ? "bun" : "npm"));
  sys::Finished f = sys::Process(bun ? "bun" : "npm").Arg("install").Dir(dir).OwnGroup().Run();
  return f.status;
}

sys::Process Runtime::ToolCmd(const std::string& dir, std::string_view tool, const std::vector<std::string>& args,
                              Fetch fetch) const {
  sys::Process p = Name != "bun"               ? sys::Process("npx")
                   : fetch == Fetch::kAllowed ? sys::Process("bun").Arg("run")
                                              : sys::Process("bun").Arg("x");
  if (fetch == Fetch::kNever) p.Arg("--no-install");
  p.Arg(std::string(tool)).Args(args).Dir(dir).OwnGroup();
  return p;
}

sys::Process Runtime::BuildCmd(const std::string& dir, const std::vector<std::string>& vite_args) const {
  return ToolCmd(dir, "vite", vite_args, Fetch::kAllowed);
}

sys::Process Runtime::WatchCmd(const std::string& dir) const { return BuildCmd(dir, {"build", "--watch"}); }

sys::Status RunHook(const std::optional<manifest::Hooks>& hooks, std::string_view phase, const std::string& dir) {
  if (!hooks) return {};
  const std::string* command = phase == "preBuild"    ? &hooks->PreBuild
                               : phase == "postBuild" ? &hooks->PostBuild
                               : phase == "preDev"    ? &hooks->PreDev
                               : phase == "postDev"   ? &hooks->PostDev
                                                      : nullptr;
  if (command == nullptr) return sys::Failf("unknown hook phase: {}", phase);
  if (sys::TrimSpace(*command).empty()) return {};
  Progress(fmt::format("  Running {} hook: {}\n", phase, *command));
  return sys::Process("sh").Arg("-c").Arg(*command).Dir(dir).OwnGroup().Run().status;
}

}  // namespace norvane::runtime
