// `norvane dev`: keeps a Vite watch build running and the space installed.
// Vite rebuilds dist/ on every source change; a watcher on dist/ copies it
// into the install folder after each change; a watcher on the manifest
// regenerates the entry module, refreshes dist/space.manifest.json and
// reinstalls. The dashboard shows it all until q or ctrl+c; a local preview
// serves a host page for the space meanwhile.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "copy/copy.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "preview/preview.h"
#include "runtime/runtime.h"
#include "sys/fs.h"
#include "sys/json.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "tui/program.h"
#include "ui/dashboard.h"
#include "ui/style.h"
#include "watcher/watcher.h"

namespace norvane::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kDebounce = 200ms;
constexpr auto kDistPoll = 500ms;
// How often the handler looks for an interrupting signal (SIGTERM, SIGHUP,
// SIGINT from outside), which ends dev mode like q.
constexpr auto kSignalPoll = 50ms;

// The paths every task shares, fixed at start.
struct DevPaths {
  std::string root;
  std::string manifest;  // root/space.manifest.json
  std::string dist;      // root/dist
  std::string install;   // ~/.norvane/spaces/<id>
};

// Where the tasks' messages go: the dashboard on a terminal, else plain
// output lines (dev mode started by a script or a test runner).
class Screen {
 public:
  explicit Screen(tui::Program* program) : program_(program) {}

  void Send(tui::Msg msg) {
    if (program_ != nullptr) return program_->Send(std::move(msg));
    if (const auto* line = msg.As<ui::ViteOutputMsg>()) {
      std::lock_guard lock(mu_);
      ui::Print(line->Line + "\n");
    }
  }

 private:
  tui::Program* program_;
  std::mutex mu_;  // keeps plain lines whole
};

// Takes the install lock, giving up when dev mode stops meanwhile.
std::optional<copy::InstallLock> LockInstall(const DevPaths& paths, std::stop_token stop) {
  auto lock = copy::InstallLock::Acquire(paths.install, [] {}, [&stop] { return stop.stop_requested(); });
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Copies dist/ into the install folder; true when the copy is complete.
bool Install(const DevPaths& paths, preview::Preview* preview) {
  if (!sys::MkdirAll(paths.install, 0755)) return false;
  if (!copy::Dir(paths.dist, paths.install)) return false;
  if (preview != nullptr) preview->Reload();
  return true;
}

// Rewrites dist/space.manifest.json from the manifest, keeping the "build"
// block the old copy holds. Fails when the manifest does not read.
sys::Status RefreshManifestCopy(const DevPaths& paths) {
  auto raw = manifest::ReadRaw(paths.root);
  if (!raw) return sys::Unexpected(raw.error());
  const std::string copy_path = sys::JoinPath(paths.dist, "space.manifest.json");
  if (auto old = sys::ReadFileInside(paths.dist, copy_path)) {
    if (auto old_raw = manifest::DecodeRaw(*old)) {
      if (auto build = old_raw->find("build"); build != old_raw->end()) (*raw)["build"] = build->second;
    }
  }
  std::string out;
  if (auto st = sys::json::AppendIndented(out, sys::json::Value{std::move(*raw)}, 0); !st) return st;
  out += "\n";
  // Written like every other user-facing file: a reader never sees half of it.
  return sys::WriteFileAtomic(copy_path, out, 0644);
}

// The manifest task: every debounced manifest change regenerates the entry
// module and, when dist/ exists, refreshes the manifest copy and reinstalls.
void ManifestTask(std::stop_token stop, const DevPaths& paths, watcher::Watcher& w, Screen& screen,
                  preview::Preview* preview) {
  for (;;) {
    std::optional<watcher::Event> event = w.Events().Pop(stop);
    if (!event) return;
    // A manifest that does not read (mid-save, broken, removed) changes
    // nothing; the next good save recovers.
    if (auto m = manifest::Read(paths.root)) (void)entry::WriteEntry(paths.root, *m);
    if (sys::IsDir(paths.dist)) {
      // Held from the rewrite to the end of the copy, so the dist task never
      // installs a half-written manifest copy.
      if (auto lock = LockInstall(paths, stop)) {
        if (RefreshManifestCopy(paths)) (void)Install(paths, preview);
      }
    }
    screen.Send(ui::FileChangeMsg{.Path = event->Path, .Time = std::chrono::system_clock::now()});
  }
}

// The dist task: waits for dist/ to appear, watches it and its direct
// subfolders, and reinstalls after every debounced change under it.
void DistTask(std::stop_token stop, const DevPaths& paths, watcher::Watcher& w, preview::Preview* preview) {
  const bool waited = !sys::IsDir(paths.dist);
  while (!sys::IsDir(paths.dist)) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, kDistPoll, [] { return false; }) || stop.stop_requested()) return;
  }
  (void)w.Add(paths.dist);
  if (auto names = sys::ReadDirNames(paths.dist)) {
    for (const std::string& name : *names) {
      std::string sub = sys::JoinPath(paths.dist, name);
      if (sys::IsDir(sub)) (void)w.Add(sub);
    }
  }
  // A dist/ that appeared meanwhile may already hold all of Vite's first
  // build, written before the watch began: install what is there once.
  if (waited) {
    if (auto lock = LockInstall(paths, stop)) (void)Install(paths, preview);
  }
  for (;;) {
    if (!w.Events().Pop(stop)) return;
    // A burst of events (one per file Vite wrote) needs one copy, not one
    // each: whatever is queued now is covered by the copy about to start.
    while (w.Events().TryPop()) {
    }
    if (!sys::IsDir(paths.dist)) continue;
    if (auto lock = LockInstall(paths, stop)) (void)Install(paths, preview);
  }
}

// The output reader: hands every line of Vite's output to the screen; ends
// when Vite and everything of its group has gone.
void ReadOutput(sys::Child& vite, Screen& screen) {
  vite.Wait([&screen](std::string_view lines) {
    while (!lines.empty()) {
      size_t end = lines.find('\n');
      std::string_view line = lines.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      screen.Send(ui::ViteOutputMsg{.Line = std::string(line)});
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
  });
}

// Starts the preview as NORVANE_PREVIEW_PORT says and prints its one line.
std::unique_ptr<preview::Preview> StartPreview(const DevPaths& paths, const std::string& id,
                                               std::optional<uint16_t> port) {
  if (!port) return nullptr;
  auto started = preview::Preview::Start(preview::Site{.root = paths.root, .space_id = id}, *port);
  if (!started) {
    ui::Warn(fmt::format("Preview off: {}", started.error().message()));
    return nullptr;
  }
  ui::Info(fmt::format("Preview: {}", (*started)->Address()));
  return std::move(*started);
}

}  // namespace

Outcome RunDev(const Command&, const Args&) {
  auto project = OpenProject();
  if (!project) return Exit::kReported;
  const manifest::SpaceManifest& m = project->manifest;
  auto preview_port = preview::PortSetting(std::getenv("NORVANE_PREVIEW_PORT"));
  if (!preview_port) return Stop(preview_port.error().message());

  // From here on children run: interrupting signals go to them and end dev
  // mode in order (terminal restored, Vite's group ended) instead of killing
  // the tool and leaving Vite behind. Made before any other thread starts.
  sys::InterruptForwarding forwarding;
  auto rt = runtime::Detect();
  if (!rt) return Stop(rt.error().message());
  ui::Info(fmt::format("Dev mode — {} ({} {})", m.ID, rt->Name, rt->Version));

  // Checked before the preview uses the id in a file name.
  if (auto ok = copy::CheckID(m.ID); !ok) return Stop(ok.error().message());
  DevPaths paths{.root = project->root,
                 .manifest = sys::JoinPath(project->root, "space.manifest.json"),
                 .dist = sys::JoinPath(project->root, "dist"),
                 .install = {}};
  std::unique_ptr<preview::Preview> preview = StartPreview(paths, m.ID, *preview_port);

  if (auto deps = rt->EnsureDeps(paths.root); !deps) {
    return Stop("Failed to install dependencies: " + deps.error().message());
  }
  if (sys::InterruptSignal() != 0) return Stop("interrupted");
  if (auto written = entry::WriteEntry(paths.root, m); !written) {
    return Stop("Failed to generate entry: " + written.error().message());
  }
  auto install = copy::InstallDir(m.ID);
  if (!install) return Stop(install.error().message());
  paths.install = *install;

  std::stop_source cancel;
  auto manifest_watcher = watcher::Watcher::New(kDebounce);
  if (!manifest_watcher) return sys::Unexpected(sys::Error::Wrap("failed to create watcher", manifest_watcher.error()));
  // The manifest is followed through its folder: editors that save by
  // renaming a new file over the old one would end a watch on the file itself.
  if (auto st = (*manifest_watcher)->Follow(paths.manifest); !st) {
    return sys::Unexpected(sys::Error::Wrap("failed to watch manifest", st.error()));
  }
  auto dist_watcher = watcher::Watcher::New(kDebounce);
  if (!dist_watcher) return sys::Unexpected(sys::Error::Wrap("failed to create dist watcher", dist_watcher.error()));

  const bool on_terminal = ::isatty(STDIN_FILENO) == 1;
  std::optional<tui::Program> program;
  if (on_terminal) program.emplace();
  Screen screen(program ? &*program : nullptr);

  auto vite = rt->WatchCmd(paths.root).Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kStdout).Start();
  if (!vite) return sys::Unexpected(sys::Error::Wrap("failed to start vite watch", vite.error()));

  std::jthread reader([&] { ReadOutput(*vite, screen); });
  std::jthread manifest_task(
      [&](std::stop_token) { ManifestTask(cancel.get_token(), paths, **manifest_watcher, screen, preview.get()); });
  std::jthread dist_task([&](std::stop_token) { DistTask(cancel.get_token(), paths, **dist_watcher, preview.get()); });
  // A signal from outside ends dev mode the way q does ("Shutting down..."
  // included); the forwarding has already passed it on to Vite's group.
  std::jthread signals([&](std::stop_token stop) {
    while (!stop.stop_requested() && sys::InterruptSignal() == 0) std::this_thread::sleep_for(kSignalPoll);
    if (!stop.stop_requested() && program) program->Send(tui::KeyMsg{.name = "q", .text = "q"});
  });

  sys::Status ran;
  if (program) {
    auto done = program->Run(ui::NewDevModel(m.ID));
    if (!done) ran = sys::Unexpected(done.error());
  } else {
    while (sys::InterruptSignal() == 0) std::this_thread::sleep_for(kSignalPoll);
  }

  cancel.request_stop();
  signals.request_stop();
  if (preview) preview->Stop();
  vite->Kill();
  reader.join();
  manifest_task.join();
  dist_task.join();
  if (!ran) return sys::Unexpected(ran.error());
  ui::Success("Dev mode stopped.");
  (void)(*dist_watcher)->Close();
  (void)(*manifest_watcher)->Close();
  return Exit::kOk;
}

}  // namespace norvane::cmd
