// The opening shared by the handlers that work on a space project.
#include <fmt/format.h>

#include "cmd/handlers.h"
#include "sys/fs.h"
#include "ui/style.h"

namespace norvane::cmd {

std::optional<Project> OpenProject() {
  Project project{.root = sys::Getwd(), .manifest = {}};
  if (!manifest::Exists(project.root)) {
    ui::Error("No space.manifest.json found in current directory");
    return std::nullopt;
  }
  auto m = manifest::Read(project.root);
  if (!m) {
    ui::Error(m.error().message());
    return std::nullopt;
  }
  project.manifest = std::move(*m);
  return project;
}

bool ManifestValid(const manifest::SpaceManifest& m) {
  std::vector<std::string> broken = manifest::Validate(m);
  if (broken.empty()) return true;
  ui::Error("Manifest validation failed:");
  for (const std::string& rule : broken) ui::Print(fmt::format("  - {}\n", rule));
  return false;
}

}  // namespace norvane::cmd
