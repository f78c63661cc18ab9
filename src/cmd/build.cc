// `norvane build`: entry module, runtime and dependencies, preBuild hook, then
// under the spinner Vite, brain documents, fingerprint and output manifest,
// and finally the postBuild hook.
#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/report.h"
#include "cmd/output.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "runtime/runtime.h"
#include "sys/fs.h"
#include "sys/heavy.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/spinner.h"
#include "ui/output.h"

namespace norvane::cmd {

namespace {

// An interruption that reached no failing child still ends the build.
sys::Status CheckInterrupted() {
  if (sys::Interrupted()) return sys::Fail("interrupted");
  return {};
}

// Vite's output reaches the console above the spinner line, never through it.
sys::Status RunViteBuild(const ui::Output& out, const std::string& root, const runtime::Runtime& rt) {
  return ui::RunChild(out, rt.BuildCmd(root, {"build"})).status;
}

// Vite, the brain documents and the output manifest; `meta` takes the
// bundle's fingerprint.
sys::Status BuildSpace(const ui::Output& out, const std::string& root, const manifest::SpaceManifest& m,
                       const runtime::Runtime& rt, manifest::BuildMeta& meta) {
  if (auto built = RunViteBuild(out, root, rt); !built) return built;
  if (auto stop = CheckInterrupted(); !stop) return stop;

  if (auto copied = CopyBrain(root); !copied) return copied;
  auto fingerprint = Fingerprint(root, m.ID);
  if (!fingerprint) return sys::Unexpected(fingerprint.error());
  meta = std::move(*fingerprint);
  return WriteOutputManifest(root, meta);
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
  report.SetText("entry", sys::JoinPath(root, "src", "entry.ts"));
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
  sys::json::Object runtime_facts;
  runtime_facts["name"] = JsonText(rt->Name);
  runtime_facts["version"] = JsonText(rt->Version);
  report.Set("runtime", sys::json::Value{std::move(runtime_facts)});

  if (auto deps = rt->EnsureDeps(root, ctx.out.stream); !deps) {
    return ReportError(ctx, "Failed to install dependencies: " + deps.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());
  if (auto hook = runtime::RunHook(m.Hooks, "preBuild", root, ctx.out.stream); !hook) {
    return ReportError(ctx, "preBuild hook failed: " + hook.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());

  manifest::BuildMeta meta;
  if (auto built = ui::RunWithSpinner(ctx.out, ctx.in, "Building space...",
                                      [&] { return BuildSpace(ctx.out, root, m, *rt, meta); });
      !built) {
    return ReportError(ctx, built.error().message());
  }
  report.SetText("bundle", BundlePath(root, m.ID));
  report.SetNumber("size", meta.Size);
  report.SetText("checksum", meta.Checksum);
  report.SetText("hostApiVersion", meta.HostAPIVersion);
  report.SetText("builtAt", meta.BuiltAt);
  report.SetText("manifest", sys::JoinPath(root, "dist", "manifest.json"));
  // A bundle finished despite q or ctrl+c stands, but the postBuild hook the
  // user asked to skip does not run.
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());

  if (auto hook = runtime::RunHook(m.Hooks, "postBuild", root, ctx.out.stream); !hook) {
    return ReportError(ctx, "postBuild hook failed: " + hook.error().message());
  }
  if (auto stop = CheckInterrupted(); !stop) return ReportError(ctx, stop.error().message());
  return Exit::kOk;
}

}  // namespace norvane::cmd
