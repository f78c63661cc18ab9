// The opening shared by the handlers that work on a space project: finding
// the project's folder and reading its manifest.
#include <fmt/format.h>

#include "base/safe_text.h"
#include "cmd/handlers.h"
#include "cmd/report.h"
#include "sys/fs.h"
#include "sys/identity.h"
#include "ui/style.h"

namespace norvane::cmd {

namespace {

constexpr std::string_view kNoManifestHere = "No space.manifest.json found in current directory";
constexpr std::string_view kCwdTooLong =
    "The working folder's path is too long for the system — run this from a shorter path, or name the project "
    "with --path and its full path";

// The folder --path/-C names, checked: it must be a folder holding the
// manifest. Prints the error line and gives nullopt otherwise.
std::optional<std::string> NamedProject(const Context& ctx, const std::string& given) {
  const std::string dir = sys::AbsolutePath(ctx.cwd, given);
  const std::string shown = base::TerminalSafe(sys::ShownPath(dir));
  auto kind = sys::Stat(dir);
  if (!kind) {
    ctx.out.Error(base::TerminalSafe(kind.error().message()));
    return std::nullopt;
  }
  if (*kind == sys::FileKind::kMissing) {
    ctx.out.Error(fmt::format("Project folder not found: {}", shown));
    return std::nullopt;
  }
  if (*kind != sys::FileKind::kDir) {
    ctx.out.Error(fmt::format("Not a folder: {}", shown));
    return std::nullopt;
  }
  if (!manifest::Exists(dir)) {
    ctx.out.Error(fmt::format("No space.manifest.json found in {}", shown));
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<std::string> FindProjectRoot(const std::string& start, const std::string& home) {
  const sys::FolderId home_id = home.empty() ? sys::FolderId{} : sys::FolderIdentity(home);
  // Compared by identity, so that a home named through a link ($HOME=/home/u
  // with /home a link) still ends a walk over the resolved working folder.
  auto is_home = [&](const std::string& dir) {
    return home_id != sys::FolderId{} && sys::FolderIdentity(dir) == home_id;
  };
  std::string dir = start;
  for (;;) {
    if (manifest::Exists(dir)) return dir;
    const std::string parent = sys::DirName(dir);
    if (parent == dir || is_home(dir) || is_home(parent)) return std::nullopt;
    dir = parent;
  }
}

std::optional<std::string> LocateProject(const Context& ctx, std::string_view missing, ManifestNeed need) {
  const std::string& named = ctx.flags.project_path;
  // The checks that keep every file inside the project resolve its folder to
  // a full path, which the system refuses here: nothing in it can be read.
  if (ctx.cwd_too_long && (named.empty() || !sys::IsAbsPath(named))) {
    ctx.out.Error(kCwdTooLong);
    return std::nullopt;
  }
  if (!named.empty()) return NamedProject(ctx, named);
  if (manifest::Exists(ctx.cwd)) return ctx.cwd;
  // A working folder that cannot be named has no parents to look at.
  std::optional<std::string> found = ctx.cwd.empty() ? std::nullopt : FindProjectRoot(ctx.cwd, ctx.home);
  if (found) {
    ctx.out.Info(fmt::format("Using project at {}", base::TerminalSafe(sys::ShownPath(*found))));
    return found;
  }
  if (need == ManifestNeed::kOptional) return ctx.cwd;
  ctx.out.Error(missing);
  ctx.out.Print(ctx.out.Render(ui::DimStyle, "  Run it in a space project, or name one with --path DIR.") + "\n");
  return std::nullopt;
}

std::optional<Project> OpenProject(const Context& ctx) {
  std::optional<std::string> root = LocateProject(ctx, kNoManifestHere, ManifestNeed::kRequired);
  if (!root) return std::nullopt;
  Project project{.root = std::move(*root), .manifest = {}};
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
