// The opening shared by the handlers that work on a space project.
#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/report.h"

namespace norvane::cmd {

std::optional<Project> OpenProject(const Context& ctx) {
  Project project{.root = ctx.cwd, .manifest = {}};
  if (!manifest::Exists(project.root)) {
    ctx.out.Error("No space.manifest.json found in current directory");
    return std::nullopt;
  }
  auto m = manifest::Read(project.root);
  if (!m) {
    ctx.out.Error(m.error().message());
    return std::nullopt;
  }
  project.manifest = std::move(*m);
  return project;
}

bool ManifestValid(const Context& ctx, const manifest::SpaceManifest& m) {
  std::vector<std::string> broken = manifest::Validate(m);
  ctx.report->SetList("errors", broken);
  if (broken.empty()) return true;
  ctx.out.Error("Manifest validation failed:");
  for (const std::string& rule : broken) ctx.out.Print(fmt::format("  - {}\n", rule));
  return false;
}

}  // namespace norvane::cmd
