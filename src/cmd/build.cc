// `norvane build`: entry module, runtime and dependencies, preBuild hook, then
// under the spinner Vite, brain documents, fingerprint and output manifest,
// and finally the postBuild hook.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/safe_text.h"
#include "cmd/handlers.h"
#include "cmd/report.h"
#include "dist/dist.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "project/paths.h"
#include "runtime/runtime.h"
#include "sys/fs.h"
#include "sys/heavy.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/output.h"
#include "ui/spinner.h"

namespace norvane::cmd {

namespace {

// An interruption that reached no failing child still ends the build.
base::Status CheckInterrupted() {
  if (sys::InterruptToken().stop_requested()) return base::Fail("interrupted");
  return {};
}

// Vite's output reaches the console above the spinner line, never through it.
base::Status RunViteBuild(const ui::Output& out, const std::string& root, const runtime::Runtime& rt) {
  return ui::RunChild(out, rt.BuildCmd(root, {"build"})).status;
}

// Vite, the brain documents and the output manifest; `meta` takes the
// bundle's fingerprint, `vite_ok` whether Vite succeeded.
base::Status BuildSpace(const ui::Output& out, const std::string& root, const manifest::SpaceManifest& m,
                        const runtime::Runtime& rt, manifest::BuildMeta& meta, bool& vite_ok) {
  if (auto built = RunViteBuild(out, root, rt); !built) return built;
  vite_ok = true;
  if (auto stop = CheckInterrupted(); !stop) return stop;

  if (auto copied = dist::CopyBrain(root); !copied) return copied;
  auto fingerprint = dist::Fingerprint(root, m.ID);
  if (!fingerprint) return base::Unexpected(fingerprint.error());
  meta = std::move(*fingerprint);
  return dist::WriteOutputManifest(root, meta);
}

// The names of the bundles (space-*.iife.js) in dist/ under `root` last
// changed at `since` (whole seconds since 1970) or later.
std::vector<std::string> BundlesSince(const std::string& root, int64_t since) {
  std::vector<std::string> found;
  const std::string dist_dir = project::DistDir(root);
  auto names = sys::ReadDirNames(dist_dir);
  if (!names) return found;
  for (const std::string& name : *names) {
    if (!project::BundleId(name)) continue;
    auto info = sys::StatInfo(sys::JoinPath(dist_dir, name));
    if (info && info->kind == sys::FileKind::kFile && info->mtime >= since) found.push_back(name);
  }
  return found;
}

// After Vite succeeded without the bundle the manifest's id names: which
// bundle it wrote instead, and where that name comes from (the project's
// vite.config.ts passes it to createSpaceBuildConfig). Nothing when Vite
// wrote no other bundle.
void SayWhichBundle(const Context& ctx, const std::string& root, const std::string& id, int64_t since) {
  std::vector<std::string> written = BundlesSince(root, since);
  if (written.empty()) return;
  std::string files;
  for (const std::string& name : written) files += (files.empty() ? "dist/" : ", dist/") + base::EscapedName(name);
  std::string named = "names the space";
  if (written.size() == 1) named += fmt::format(" \"{}\"", base::EscapedName(*project::BundleId(written[0])));
  ctx.out.Print(ctx.out.Render(ui::DimStyle, fmt::format("  Vite wrote {} instead: vite.config.ts {}, "
                                                         "space.manifest.json \"{}\"; make the two agree.",
                                                         files, named, base::EscapedName(id))) +
                "\n");
}

}  // namespace

Outcome RunBuild(const Context& ctx, const Command&, const Args&) {
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  const std::string& root = project->root;
  const manifest::SpaceManifest& m = project->manifest;
  Report& report = *ctx.report;
  report.SetText("id", m.ID);
  report.SetText("version", m.Version);
  report.SetBool("entryOnly", ctx.flags.entry_only);
  if (auto written = entry::WriteEntry(root, m); !written) {
    return ReportError(ctx, "Failed to generate entry: " + written.error().message());
  }
  report.SetText("entry", project::EntryPath(root));
  if (ctx.flags.entry_only) {
    ctx.out.Success("Done (entry only).");
    return Exit::kOk;
  }

  // Hashing lives in the on-demand library: find out before Vite runs.
  if (auto heavy = sys::Heavy(); !heavy) return ReportError(ctx, heavy.error().message());

  // From here on children run: ctrl+c and SIGTERM end them and the build
  // stops with its error line instead of the process dying on the spot.
  sys::InterruptForwarding forwarding;
  auto rt = runtime::Detect();
  if (!rt) return ReportError(ctx, rt.error().message());
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());
  ctx.out.Info(fmt::format("Using {} {}", rt->Name, rt->Version));
  json::Object runtime_facts;
  runtime_facts["name"] = JsonText(rt->Name);
  runtime_facts["version"] = JsonText(rt->Version);
  report.Set("runtime", json::Value{std::move(runtime_facts)});

  if (auto deps = rt->EnsureDeps(root, ctx.out.stream); !deps) {
    return ReportError(ctx, "Failed to install dependencies: " + deps.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());
  if (auto hook = runtime::RunHook(m.Hooks, runtime::HookPhase::kPreBuild, root, ctx.out.stream); !hook) {
    return ReportError(ctx, "preBuild hook failed: " + hook.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());

  manifest::BuildMeta meta;
  bool vite_ok = false;
  // Whole seconds, as file times are compared: a bundle Vite writes within
  // the second the build starts counts as this build's.
  const int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  if (auto built = ui::RunWithSpinner(ctx.out, ctx.in, "Building space...",
                                      [&] { return BuildSpace(ctx.out, root, m, *rt, meta, vite_ok); });
      !built) {
    Outcome stopped = ReportError(ctx, built.error().message());
    if (vite_ok && !sys::Exists(project::BundlePath(root, m.ID))) SayWhichBundle(ctx, root, m.ID, started);
    return stopped;
  }
  report.SetText("bundle", project::BundlePath(root, m.ID));
  report.SetNumber("size", meta.Size);
  report.SetText("checksum", meta.Checksum);
  report.SetText("hostApiVersion", meta.HostAPIVersion);
  report.SetText("builtAt", meta.BuiltAt);
  report.SetText("manifest", project::OutputManifestPath(root));
  // A bundle finished despite q or ctrl+c stands, but the postBuild hook the
  // user asked to skip does not run.
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());

  if (auto hook = runtime::RunHook(m.Hooks, runtime::HookPhase::kPostBuild, root, ctx.out.stream); !hook) {
    return ReportError(ctx, "postBuild hook failed: " + hook.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());
  return Exit::kOk;
}

}  // namespace norvane::cmd
