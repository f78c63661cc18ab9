// `norvane dev`: keeps a Vite watch build running and the space installed
// until q, ctrl+c or ctrl+\ (dev/session.h has how); a local preview serves a
// host page for the space meanwhile. The handler takes the steps up to the
// session's start and reports how it ended.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/safe_text.h"
#include "cmd/handlers.h"
#include "copy/copy.h"
#include "dev/session.h"
#include "dist/dist.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "preview/preview.h"
#include "project/paths.h"
#include "runtime/runtime.h"
#include "sys/heavy.h"
#include "sys/signals.h"

namespace norvane::cmd {

namespace {

// Starts the preview as NORVANE_PREVIEW_PORT says and prints its one line.
std::unique_ptr<preview::Preview> StartPreview(const Context& ctx, const dev::Paths& paths,
                                               std::optional<uint16_t> port) {
  if (!port) return nullptr;
  auto started = preview::Preview::Start(preview::Site{.root = paths.root, .space_id = paths.id}, *port);
  if (!started) {
    ctx.out.Warn(fmt::format("Preview off: {}", started.error().message()));
    return nullptr;
  }
  ctx.out.Info(fmt::format("Preview: {}", (*started)->Address()));
  return std::move(*started);
}

}  // namespace

Outcome RunDev(const Context& ctx, const Command&, const Args&) {
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  const manifest::SpaceManifest& m = project->manifest;
  auto preview_port = preview::PortSetting(ctx.Getenv("NORVANE_PREVIEW_PORT"));
  if (!preview_port) return ReportError(ctx, preview_port.error().message());

  // From here on children run: interrupting signals go to them and end dev
  // mode in order (terminal restored, Vite's group ended) instead of killing
  // the tool and leaving Vite behind. Made before any other thread starts.
  sys::InterruptForwarding forwarding;
  auto rt = runtime::Detect();
  if (!rt) return ReportError(ctx, rt.error().message());
  ctx.out.Info(fmt::format("Dev mode — {} ({} {})", base::EscapedName(m.ID), rt->Name, rt->Version));

  // Checked before the preview uses the id in a file name.
  if (auto ok = copy::CheckID(m.ID); !ok) return ReportError(ctx, ok.error().message());
  dev::Paths paths{.root = project->root,
                   .manifest = project::ManifestPath(project->root),
                   .dist = project::DistDir(project->root),
                   .install = {},
                   .id = m.ID};
  std::unique_ptr<preview::Preview> preview = StartPreview(ctx, paths, *preview_port);

  if (auto deps = rt->EnsureDeps(paths.root, ctx.out.stream); !deps) {
    return ReportError(ctx, "Failed to install dependencies: " + deps.error().message());
  }
  if (sys::InterruptToken().stop_requested()) return ReportError(ctx, "interrupted");
  if (auto written = entry::WriteEntry(paths.root, m); !written) {
    return ReportError(ctx, "Failed to generate entry: " + written.error().message());
  }
  auto install = copy::InstallDir(m.ID, ctx.home);
  if (!install) return ReportError(ctx, install.error().message());
  paths.install = *install;
  // dist/ as a build leaves it, so that every install holds the brain
  // documents and a manifest with the fingerprint of its bundle.
  if (auto heavy = sys::Heavy(); !heavy) return ReportError(ctx, heavy.error().message());
  auto raw = manifest::ReadRaw(paths.root);
  if (!raw) return ReportError(ctx, raw.error().message());
  if (auto prepared = dist::PrepareDist(paths.root, paths.id, dist::BrainCopy::kAlways, std::move(*raw)); !prepared) {
    return ReportError(ctx, prepared.error().message());
  }

  auto session = dev::Session::Open(paths, ctx.out, ctx.in.terminal, std::move(preview));
  if (!session) return base::Unexpected(session.error());
  if (auto started = (*session)->Start(rt->WatchCmd(paths.root)); !started) return base::Unexpected(started.error());
  dev::Ending end = (*session)->Run();
  session->reset();  // shuts down in order: dev::Session::~Session
  if (!end.ran) return base::Unexpected(end.ran.error());
  // Vite ended by itself, not by the way out nor by a signal passed on to it.
  if (end.vite_exited && !sys::InterruptToken().stop_requested()) return ReportError(ctx, *end.vite_exited);
  ctx.out.Success("Dev mode stopped.");
  return Exit::kOk;
}

}  // namespace norvane::cmd
