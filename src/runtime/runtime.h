// The JavaScript runtime (bun preferred, else node): detection, dependency
// install, the Vite command lines, and the manifest's shell hooks.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"
#include "sys/process.h"

namespace norvane::runtime {

// The detected runtime. Any Name other than "bun" follows node's rules
// (npm install, npx <tool>).
struct Runtime {
  std::string Name;     // "bun" or "node"
  std::string Path;     // the executable found on PATH
  std::string Version;  // its "--version" answer, trimmed, or "unknown"

  // Installs the dependencies (in their own process group) unless an entry
  // named node_modules exists in `dir`, writing "  Installing dependencies
  // (<pm> install)..." to `progress` first, flushed before the install writes.
  // Returns the install's process error unchanged.
  base::Status EnsureDeps(const std::string& dir, std::ostream& progress) const;

  // Vite with `vite_args` in `dir`, prepared, not started, in its own process
  // group so that interrupting or ending it reaches everything Vite starts;
  // output wiring is left to the caller. The project's own Vite
  // (LocalViteScript) runs straight through the runtime ("node <script> ..."
  // or "bun <script> ..."), else the launcher does ("bun run vite ..." or
  // "npx vite ...").
  sys::Process BuildCmd(const std::string& dir, const std::vector<std::string>& vite_args) const;

  // The project tool `tool` with `args` in `dir`, in its own process group:
  // "bun run <tool>" or "npx <tool>" when it may be fetched, "bun x
  // --no-install <tool>" or "npx --no-install <tool>" when only the
  // project's own copy may run.
  enum class Fetch { kAllowed, kNever };
  sys::Process ToolCmd(const std::string& dir, std::string_view tool, const std::vector<std::string>& args,
                       Fetch fetch) const;

  // BuildCmd with "build", "--watch".
  sys::Process WatchCmd(const std::string& dir) const;
};

// The JavaScript file of the project's own Vite: the "bin" script that
// <dir>/node_modules/vite/package.json names, when node_modules/.bin/vite (or
// the vite.cmd of a Windows install) is there. nullopt when Vite is not
// installed there, its package does not name a script, or the package or
// the script, links resolved, lies outside `dir`: links within the project
// (a pnpm store in node_modules/.pnpm) are fine; a Vite linked in from
// elsewhere is left to the launcher, as before.
std::optional<std::string> LocalViteScript(const std::string& dir);

// Finds bun, else node, on PATH. Error: "neither bun nor node found in PATH —
// install one to continue".
base::Result<Runtime> Detect();

// The trimmed standard output of `path --version`, or "unknown" when it cannot
// be run or fails.
std::string GetVersion(const std::string& path);

// The moments a manifest's hooks name.
enum class HookPhase { kPreBuild, kPostBuild, kPreDev, kPostDev };

// The phase's name as the manifest spells it: "preBuild", "postBuild", ...
std::string_view HookPhaseName(HookPhase phase);

// Runs the hook of `phase` through `sh -c` in `dir`, in its own process
// group, writing "  Running <phase> hook: <command>" to `progress` first,
// flushed. No hooks record or a blank hook does nothing. Errors: the process
// error unchanged.
base::Status RunHook(const std::optional<manifest::Hooks>& hooks, HookPhase phase, const std::string& dir,
                     std::ostream& progress);

}  // namespace norvane::runtime
