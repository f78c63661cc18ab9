// `norvane run`: installs the project's current dist/ folder into the user's
// spaces folder, where the host application loads it on its next start.
#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/report.h"
#include "copy/copy.h"
#include "manifest/manifest.h"
#include "project/paths.h"
#include "sys/fs.h"
#include "sys/signals.h"
#include "ui/output.h"
#include "ui/spinner.h"

namespace norvane::cmd {

Outcome RunInstall(const Context& ctx, const Command&, const Args&) {
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  const std::string& root = project->root;
  const manifest::SpaceManifest& m = project->manifest;
  ctx.report->SetText("id", m.ID);
  ctx.report->SetText("version", m.Version);

  // Only "does not exist" stops here; any other failed look-up is left for
  // the copy to report.
  const std::string dist = project::DistDir(root);
  if (auto kind = sys::Stat(dist); kind && *kind == sys::FileKind::kMissing) {
    return ReportError(ctx, "No dist/ directory found. Run 'norvane build' first.");
  }
  // The id is checked before the bundle's name is made from it: a control
  // character would cut that name short or reach the terminal raw.
  if (auto ok = copy::CheckID(m.ID); !ok) return ReportError(ctx, ok.error().message());
  const std::string bundle = project::BundleName(m.ID);
  if (auto kind = sys::Stat(sys::JoinPath(dist, bundle)); kind && *kind == sys::FileKind::kMissing) {
    return ReportError(ctx, fmt::format("Bundle not found: {} — run 'norvane build' first.", bundle));
  }

  auto target = copy::InstallDir(m.ID, ctx.home);
  if (!target) return ReportError(ctx, target.error().message());
  ctx.report->SetText("installPath", *target);

  // From here on ctrl+c and SIGTERM are noted rather than fatal: the copy
  // stops at the next file and removes what it has not put in place yet.
  // The spinner's q and ctrl+c note an interruption the same way.
  sys::InterruptForwarding forwarding;
  const std::stop_token interrupted = sys::InterruptToken();
  const std::string title = fmt::format("Installing {}...", m.ID);

  // Another install of this space (a second `run`, dev mode) finishes first.
  auto lock = copy::InstallLock::Acquire(
      *target, [&] { ctx.out.Info(fmt::format("Waiting for another install of {} to finish...", m.ID)); }, interrupted);
  if (!lock) return ReportError(ctx, fmt::format("{} — failed: {}", title, lock.error().message()));

  auto installed = ui::RunWithSpinner(ctx.out, ctx.in, title, [&] { return copy::Dir(dist, *target, interrupted); });
  if (!installed) {
    // The spinner's failure line said it, on the console only.
    ctx.report->Fail(fmt::format("{} — failed: {}", title, installed.error().message()));
    return Exit::kReported;
  }

  ctx.out.Print(
      fmt::format("\n  Installed \"{}\" to {}\n  Restart Norvane to load the updated space.\n\n", m.ID, *target));
  return Exit::kOk;
}

}  // namespace norvane::cmd
