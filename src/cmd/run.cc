// `norvane run`: installs the project's current dist/ folder into the user's
// spaces folder, where the host application loads it on its next start.
#include <fmt/format.h>

#include "cmd/handlers.h"
#include "copy/copy.h"
#include "manifest/manifest.h"
#include "sys/fs.h"
#include "ui/spinner.h"
#include "ui/style.h"

namespace norvane::cmd {

Outcome RunInstall(const Command&, const Args&) {
  auto project = OpenProject();
  if (!project) return Exit::kReported;
  const std::string& root = project->root;
  const manifest::SpaceManifest& m = project->manifest;

  // Only "does not exist" stops here; any other failed look-up is left for
  // the copy to report.
  const std::string dist = sys::JoinPath(root, "dist");
  if (auto kind = sys::Stat(dist); kind && *kind == sys::FileKind::kMissing) {
    return Stop("No dist/ directory found. Run 'norvane build' first.");
  }
  const std::string bundle = fmt::format("space-{}.iife.js", m.ID);
  if (auto kind = sys::Stat(sys::JoinPath(dist, bundle)); kind && *kind == sys::FileKind::kMissing) {
    return Stop(fmt::format("Bundle not found: {} — run 'norvane build' first.", bundle));
  }

  auto target = copy::InstallDir(m.ID);
  if (!target) return Stop(target.error().message());

  auto installed = ui::RunWithSpinner(fmt::format("Installing {}...", m.ID), [&]() -> sys::Status {
    if (auto made = sys::MkdirAll(*target, 0755); !made) return made;
    return copy::Dir(dist, *target);
  });
  if (!installed) return Exit::kReported;

  ui::Print(fmt::format("\n  Installed \"{}\" to {}\n  Restart Norvane to load the updated space.\n\n", m.ID, *target));
  return Exit::kOk;
}

}  // namespace norvane::cmd
