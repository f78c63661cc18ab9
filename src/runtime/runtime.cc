#include "runtime/runtime.h"

#include <variant>

#include <fmt/format.h>

#include "base/safe_text.h"
#include "base/text.h"
#include "json/reader.h"
#include "sys/fs.h"

namespace norvane::runtime {

namespace {

// A progress line, flushed before a child writes to the same place.
void Progress(std::ostream& progress, const std::string& line) { progress << line << std::flush; }

}  // namespace

std::string GetVersion(const std::string& path) {
  sys::Finished f = sys::Process(path).Arg("--version").Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kDiscard).Run();
  if (!f.ok()) return "unknown";
  return std::string(base::TrimSpace(f.out));
}

base::Result<Runtime> Detect() {
  for (const char* name : {"bun", "node"}) {
    auto path = sys::LookPath(name);
    if (path) return Runtime{name, *path, GetVersion(*path)};
  }
  return base::Fail("neither bun nor node found in PATH — install one to continue");
}

base::Status Runtime::EnsureDeps(const std::string& dir, std::ostream& progress) const {
  if (sys::Exists(sys::JoinPath(dir, "node_modules"))) return {};
  const bool bun = Name == "bun";
  Progress(progress, fmt::format("  Installing dependencies ({} install)...\n", bun ? "bun" : "npm"));
  sys::Finished f = sys::Process(bun ? "bun" : "npm").Arg("install").Dir(dir).OwnGroup().Run();
  return f.status;
}

sys::Process Runtime::ToolCmd(const std::string& dir, std::string_view tool, const std::vector<std::string>& args,
                              Fetch fetch) const {
  sys::Process p = Name != "bun"               ? sys::Process("npx")
                   : fetch == Fetch::kAllowed ? sys::Process("bun").Arg("run")
                                              : sys::Process("bun").Arg("x");
  // Has to precede the tool name, since whatever follows the name goes to the tool: "npx
  // --no-install vite build".
  if (fetch == Fetch::kNever) p.Arg("--no-install");
  p.Arg(std::string(tool)).Args(args).Dir(dir).OwnGroup();
  return p;
}

std::optional<std::string> LocalViteScript(const std::string& dir) {
  const std::string bins = sys::JoinPath(dir, "node_modules", ".bin");
  if (!sys::Exists(sys::JoinPath(bins, "vite")) && !sys::Exists(sys::JoinPath(bins, "vite.cmd"))) return std::nullopt;
  const std::string package = sys::JoinPath(dir, "node_modules", "vite");
  // Read under the link policy: a package.json outside the project is not read.
  auto text = sys::ReadFileInside(dir, sys::JoinPath(package, "package.json"));
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& fields = std::get<json::Object>(doc->v);
  auto bin = fields.find("bin");
  if (bin == fields.end()) return std::nullopt;
  // "bin" is one script, or a map from command names to scripts.
  const std::string* rel = std::get_if<std::string>(&bin->second.v);
  if (const auto* names = std::get_if<json::Object>(&bin->second.v)) {
    auto vite = names->find("vite");
    if (vite != names->end()) rel = std::get_if<std::string>(&vite->second.v);
  }
  if (rel == nullptr || rel->empty()) return std::nullopt;
  std::string script = sys::JoinPath(package, *rel);
  if (!sys::OpenInside(dir, script)) return std::nullopt;
  return script;
}

sys::Process Runtime::BuildCmd(const std::string& dir, const std::vector<std::string>& vite_args) const {
  // Straight through the runtime: the launcher would only find this same
  // script, after starting a runtime of its own first.
  if (auto script = LocalViteScript(dir)) {
    return sys::Process(Name == "bun" ? "bun" : "node").Arg(*script).Args(vite_args).Dir(dir).OwnGroup();
  }
  return ToolCmd(dir, "vite", vite_args, Fetch::kAllowed);
}

sys::Process Runtime::WatchCmd(const std::string& dir) const { return BuildCmd(dir, {"build", "--watch"}); }

std::string_view HookPhaseName(HookPhase phase) {
  switch (phase) {
    case HookPhase::kPreBuild: return "preBuild";
    case HookPhase::kPostBuild: return "postBuild";
    case HookPhase::kPreDev: return "preDev";
    case HookPhase::kPostDev: return "postDev";
  }
  return "";
}

base::Status RunHook(const std::optional<manifest::Hooks>& hooks, HookPhase phase, const std::string& dir,
                     std::ostream& progress) {
  if (!hooks) return {};
  const std::string& command = phase == HookPhase::kPreBuild    ? hooks->PreBuild
                               : phase == HookPhase::kPostBuild ? hooks->PostBuild
                               : phase == HookPhase::kPreDev    ? hooks->PreDev
                                                                : hooks->PostDev;
  if (base::TrimSpace(command).empty()) return {};
  Progress(progress, fmt::format("  Running {} hook: {}\n", HookPhaseName(phase), base::TerminalSafe(command)));
  return sys::Process("sh").Arg("-c").Arg(command).Dir(dir).OwnGroup().Run().status;
}

}  // namespace norvane::runtime
