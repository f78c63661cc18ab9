// `norvane clean`: removes build artefacts from the project's folder, and with
// --all also the dependencies and the package managers' lock files. It goes
// on past a target it cannot remove and never fails as a whole; a link
// standing at a target's name is removed, never followed.
#include <array>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "sys/fs.h"
#include "sys/remove.h"
#include "ui/output.h"

namespace norvane::cmd {

namespace {

constexpr std::array kLockFiles = {"bun.lockb", "package-lock.json", "yarn.lock", "pnpm-lock.yaml"};

// True when `path` leads to a folder, through a link or not: such a target is
// cleaned. Anything else (missing, a plain file, a dangling link) is skipped.
bool IsFolderTarget(const std::string& path) {
  auto kind = sys::Stat(path);
  return kind && *kind == sys::FileKind::kDir;
}

// True when an entry of any kind, a dangling link included, stands at `path`.

}  // namespace

Outcome RunClean(const Context& ctx, const Command&, const Args&) {
  // Clean works in any folder: in one outside a project it cleans there.
  std::optional<std::string> located = LocateProject(ctx, {}, ManifestNeed::kOptional);
  if (!located) return Exit::kReported;
  const std::string& root = *located;
  const bool dry_run = ctx.flags.clean_dry_run;
  const std::string_view verb = dry_run ? "Would remove" : "Removing";
  int removed = 0;
  // Removes one target (or, in a dry run, only names it); counts successes.
  auto clean = [&](const std::string& shown, const std::string& name, auto&& remove) {
    ctx.out.Info(fmt::format("{} {}", verb, shown));
    if (dry_run) {
      ++removed;
      return;
    }
    if (auto done = remove(sys::JoinPath(root, name)); !done) {
      ctx.out.Error(fmt::format("Failed to remove {}: {}", name, done.error().message()));
      return;
    }
    ++removed;
  };

  std::vector<std::string> folders = {"dist", ".vite"};
  if (ctx.flags.clean_all) folders.emplace_back("node_modules");
  for (const std::string& name : folders) {
    if (!IsFolderTarget(sys::JoinPath(root, name))) continue;
    // A link to a folder is unlinked: RemoveAll never follows a link.
    clean(name + "/", name, [](const std::string& path) { return sys::RemoveAll(path); });
  }
  if (ctx.flags.clean_all) {
    for (const std::string name : kLockFiles) {
      if (!sys::EntryExists(sys::JoinPath(root, name))) continue;
      clean(name, name, [](const std::string& path) { return sys::Remove(path); });
    }
  }

  if (removed == 0) {
    ctx.out.Warn("Nothing to clean.");
  } else if (dry_run) {
    ctx.out.Info(fmt::format("Would clean {} item(s); nothing was removed (--dry-run).", removed));
  } else {
    ctx.out.Success(fmt::format("Cleaned {} item(s).", removed));
  }
  return Exit::kOk;
}

}  // namespace norvane::cmd
