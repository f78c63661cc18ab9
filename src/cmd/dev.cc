// `norvane dev`: keeps a Vite watch build running and the space installed.
// Vite rebuilds dist/ on every source change; a watcher on dist/ keeps what
// a build adds next to the bundle (the brain copy, dist/manifest.json with
// the bundle's fingerprint and its twin dist/space.manifest.json) current and
// copies dist/ into the install folder after each change; a watcher on the
// manifest regenerates the entry module, refreshes both manifests and
// reinstalls. The dashboard shows it all until q, ctrl+c or ctrl+\; a local
// preview serves a host page for the space meanwhile.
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
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/output.h"
#include "copy/copy.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "preview/preview.h"
#include "runtime/runtime.h"
#include "sys/end_on_exit.h"
#include "sys/fs.h"
#include "sys/heavy.h"
#include "sys/identity.h"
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

// The paths every task shares, fixed at start.
struct DevPaths {
  std::string root;
  std::string manifest;  // root/space.manifest.json
  std::string dist;      // root/dist
  std::string install;   // ~/.norvane/spaces/<id>
  std::string id;        // the space's id at start, which names the bundle
};

// Where the tasks' messages go: the dashboard on a terminal, else plain
// output lines (dev mode started by a script or a test runner).
class Screen {
 public:
  explicit Screen(tui::Program* program) : program_(program) {}

  void Send(tui::Msg msg) {
    if (program_ != nullptr) {
      // The dashboard shows the newest lines only: under a flood of output
      // the oldest queued lines give way instead of holding Vite's reader up.
      if (msg.As<ui::ViteOutputMsg>() != nullptr) return program_->SendDroppable(std::move(msg));
      return program_->Send(std::move(msg));
    }
    std::lock_guard lock(mu_);
    if (const auto* line = msg.As<ui::ViteOutputMsg>()) {
      ui::Print(line->Line + "\n");
    } else if (const auto* warning = msg.As<ui::ManifestWarningMsg>(); warning != nullptr && !warning->Text.empty()) {
      ui::Warn(warning->Text);
    } else if (const auto* watch = msg.As<ui::WatchWarningMsg>()) {
      ui::Warn(watch->Text);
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

// `text` written to `path` unless the file holds it already: what dev mode
// writes into dist/ causes dist events of its own, and an unchanged file
// must not start another round.
sys::Status WriteIfChanged(const std::string& dir, const std::string& path, const std::string& text) {
  if (auto old = sys::ReadFileInside(dir, path); old && *old == text) return {};
  // Written like every other user-facing file: a reader never sees half of it.
  return sys::WriteFileAtomic(path, text, 0644);
}

// Member `name` of `object` when it holds a T, else nullptr.
template <typename T>
const T* MemberOf(const sys::json::Object& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : std::get_if<T>(&it->second.v);
}

// Takes the build time of the output manifest `old` into `meta` when `old`
// names the same bundle: the bundle was not built again.
void KeepBuildTime(std::string_view old, manifest::BuildMeta& meta) {
  auto raw = manifest::DecodeRaw(old);
  if (!raw) return;
  const auto* block = MemberOf<sys::json::Object>(*raw, "build");
  if (block == nullptr) return;
  const auto* checksum = MemberOf<std::string>(*block, "checksum");
  const auto* size = MemberOf<double>(*block, "size");
  const auto* built_at = MemberOf<std::string>(*block, "builtAt");
  if (checksum == nullptr || *checksum != meta.Checksum || size == nullptr ||
      *size != static_cast<double>(meta.Size) || built_at == nullptr) {
    return;
  }
  meta.BuiltAt = *built_at;
}

// Makes dist/ hold what a build leaves there (the brain copy, made again
// when dist/brain is gone or `brain` asks for it; dist/manifest.json with the
// fingerprint of the bundle as it is now) and dist/space.manifest.json with
// the same content. Before Vite's first bundle there is no fingerprint and
// neither manifest is written. An unchanged bundle keeps the build time
// already written, so that a save that changes nothing writes nothing.
// Fails when the manifest does not read or a file cannot be written.
sys::Status PrepareDist(const DevPaths& paths, bool brain) {
  if (brain || !sys::IsDir(sys::JoinPath(paths.dist, "brain"))) {
    if (auto copied = CopyBrain(paths.root); !copied) return copied;
  }
  auto meta = Fingerprint(paths.root, paths.id);
  if (!meta) return {};
  auto raw = manifest::ReadRaw(paths.root);
  if (!raw) return sys::Unexpected(raw.error());
  const std::string output_path = sys::JoinPath(paths.dist, "manifest.json");
  if (auto old = sys::ReadFileInside(paths.dist, output_path)) KeepBuildTime(*old, *meta);
  auto output = manifest::EncodeWithBuild(*raw, *meta);  // also puts the block into raw
  if (!output) return sys::Unexpected(output.error());
  if (auto st = WriteIfChanged(paths.dist, output_path, *output); !st) return st;
  std::string copy;
  if (auto st = sys::json::AppendIndented(copy, sys::json::Value{std::move(*raw)}, 0); !st) return st;
  copy += "\n";
  return WriteIfChanged(paths.dist, sys::JoinPath(paths.dist, "space.manifest.json"), copy);
}

// The next event of `w`, waiting at most `limit` (without one, for as long
// as it takes); nullopt when the time ran out, `stop` was raised or the
// watcher failed.
std::optional<watcher::Event> NextEvent(watcher::Watcher& w, std::stop_token stop,
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  std::stop_source either;
  std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  std::stop_callback on_failure(w.Failed(), [&either] { either.request_stop(); });
  return limit ? w.Events().PopFor(*limit, either.get_token()) : w.Events().Pop(either.get_token());
}

// After `w` failed: says why on the screen and puts a new watcher in its
// place, to which the caller adds its paths again. False, with the warning
// saying so, when no new watcher can be made.
bool Rewatch(std::unique_ptr<watcher::Watcher>& w, std::string_view what, Screen& screen) {
  std::string why = "unknown error";
  while (std::optional<sys::Error> error = w->Errors().TryPop()) why = error->message();
  auto fresh = watcher::Watcher::New(kDebounce);
  if (!fresh) {
    screen.Send(ui::WatchWarningMsg{.Text = fmt::format("watching {} stopped: {}", what, why)});
    return false;
  }
  (void)w->Close();
  w = std::move(*fresh);
  screen.Send(ui::WatchWarningMsg{.Text = fmt::format("watching {} failed ({}); watching again", what, why)});
  return true;
}

// The manifest task: every debounced manifest change regenerates the entry
// module and, when dist/ exists, refreshes both manifests in it and
// reinstalls; a manifest that does not read gives a warning instead. A
// watcher that fails is replaced, and the manifest looked at again.
void ManifestTask(std::stop_token stop, const DevPaths& paths, std::unique_ptr<watcher::Watcher>& w, Screen& screen,
                  preview::Preview* preview) {
  bool warned = false;
  for (;;) {
    std::optional<watcher::Event> event = NextEvent(*w, stop);
    if (stop.stop_requested()) return;
    if (!event) {
      if (!Rewatch(w, "the manifest", screen)) return;
      if (auto st = w->Follow(paths.manifest); !st) {
        screen.Send(ui::WatchWarningMsg{.Text = "watching the manifest stopped: " + st.error().message()});
        return;
      }
      // Changes made while nothing watched are looked for now.
      event = watcher::Event{.Path = paths.manifest, .Op = sys::FileOp::kWrite};
    }
    // A manifest that does not read (mid-save, broken, removed) changes
    // nothing but a warning; the next good save recovers and takes it away.
    auto m = manifest::Read(paths.root);
    if (!m) {
      screen.Send(ui::ManifestWarningMsg{.Text = m.error().message()});
      warned = true;
    } else {
      if (warned) screen.Send(ui::ManifestWarningMsg{});
      warned = false;
      (void)entry::WriteEntry(paths.root, *m);
    }
    if (m && sys::IsDir(paths.dist)) {
      // Held from the rewrite to the end of the copy, so the dist task never
      // installs a half-written manifest.
      if (auto lock = LockInstall(paths, stop)) {
        if (PrepareDist(paths, false)) (void)Install(paths, preview);
      }
    }
    screen.Send(ui::FileChangeMsg{.Path = event->Path, .Time = std::chrono::system_clock::now()});
  }
}

// Waits until dist/ exists; false when dev mode stops first.
bool WaitForDist(const DevPaths& paths, std::stop_token stop) {
  while (!sys::IsDir(paths.dist)) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, kDistPoll, [] { return false; }) || stop.stop_requested()) return false;
  }
  return true;
}

// Watches dist/ and its direct subfolders as they are now; failures are
// ignored (a folder that went meanwhile is found missing by the next look).
void WatchDist(const DevPaths& paths, watcher::Watcher& w) {
  (void)w.Add(paths.dist);
  if (auto names = sys::ReadDirNames(paths.dist)) {
    for (const std::string& name : *names) {
      std::string sub = sys::JoinPath(paths.dist, name);
      if (sys::IsDir(sub)) (void)w.Add(sub);
    }
  }
}

// Brings dist/ up to date with what a build leaves and installs it.
void PrepareAndInstall(const DevPaths& paths, std::stop_token stop, preview::Preview* preview) {
  if (!sys::IsDir(paths.dist)) return;
  if (auto lock = LockInstall(paths, stop)) {
    // A manifest that does not read leaves both manifests as they were
    // (the manifest task warns about it); the bundle is still installed.
    (void)PrepareDist(paths, false);
    (void)Install(paths, preview);
  }
}

// The dist task: waits for dist/ to appear, watches it and its direct
// subfolders, and after every debounced change under it prepares dist/ and
// reinstalls. A dist/ that is removed (`norvane clean`, `rm -rf dist`, a
// bundler emptying it) takes its watch with it: the task then waits for it
// to come back and watches it again. A watcher that fails is replaced, and
// dist/ watched and installed again.
void DistTask(std::stop_token stop, const DevPaths& paths, std::unique_ptr<watcher::Watcher>& w, Screen& screen,
              preview::Preview* preview) {
  bool waited = !sys::IsDir(paths.dist);
  for (;;) {
    if (!WaitForDist(paths, stop)) return;
    const sys::FolderId watched = sys::FolderIdentity(paths.dist);
    WatchDist(paths, *w);
    // A dist/ that appeared meanwhile may already hold all of Vite's build,
    // written before the watch began: install what is there once.
    if (waited) PrepareAndInstall(paths, stop, preview);
    waited = true;
    for (;;) {
      std::optional<watcher::Event> event = NextEvent(*w, stop, kDistPoll);
      if (stop.stop_requested()) return;
      if (w->Failed().stop_requested()) {
        if (!Rewatch(w, "dist", screen)) return;
        break;
      }
      // The folder watched is gone (or another one took its name): its
      // watch went with it.
      bool lost = sys::FolderIdentity(paths.dist) != watched;
      if (!event) {
        if (lost) break;
        continue;
      }
      // A burst of events (one per file Vite wrote) needs one copy, not one
      // each: whatever is queued now is covered by the copy about to start.
      lost = lost || event->Path == paths.dist;
      while (auto more = w->Events().TryPop()) lost = lost || more->Path == paths.dist;
      // An event on dist/ itself is its removal or move (or a change of its
      // attributes, for which watching again is harmless).
      if (lost) break;
      PrepareAndInstall(paths, stop, preview);
    }
  }
}

// Hands every line of `lines` to the screen as Vite's output.
void SendLines(Screen& screen, std::string_view lines, bool error) {
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    screen.Send(ui::ViteOutputMsg{.Line = std::string(line), .Error = error});
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

// The output reader: hands every line of Vite's two output streams to the
// screen, those of its error stream marked; ends when Vite has exited and
// returns how it ended ("exit status 1").
std::string ReadOutput(sys::Child& vite, Screen& screen) {
  sys::Finished done = vite.Wait([&screen](std::string_view lines) { SendLines(screen, lines, false); },
                                 [&screen](std::string_view lines) { SendLines(screen, lines, true); });
  return sys::DescribeExit(done.exit_code, done.signal);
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

Outcome RunDev(const Context& ctx, const Command&, const Args&) {
  auto project = OpenProject(ctx);
  if (!project) return Exit::kReported;
  const manifest::SpaceManifest& m = project->manifest;
  auto preview_port = preview::PortSetting(ctx.Getenv("NORVANE_PREVIEW_PORT"));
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
                 .install = {},
                 .id = m.ID};
  std::unique_ptr<preview::Preview> preview = StartPreview(paths, m.ID, *preview_port);

  if (auto deps = rt->EnsureDeps(paths.root, ctx.out.stream); !deps) {
    return Stop("Failed to install dependencies: " + deps.error().message());
  }
  if (sys::Interrupted()) return Stop("interrupted");
  if (auto written = entry::WriteEntry(paths.root, m); !written) {
    return Stop("Failed to generate entry: " + written.error().message());
  }
  auto install = copy::InstallDir(m.ID, ctx.home);
  if (!install) return Stop(install.error().message());
  paths.install = *install;
  // dist/ as a build leaves it, so that every install holds the brain
  // documents and a manifest with the fingerprint of its bundle.
  if (auto heavy = sys::Heavy(); !heavy) return Stop(heavy.error().message());
  if (auto prepared = PrepareDist(paths, true); !prepared) return Stop(prepared.error().message());

  auto manifest_watcher = watcher::Watcher::New(kDebounce);
  if (!manifest_watcher) return sys::Unexpected(sys::Error::Wrap("failed to create watcher", manifest_watcher.error()));
  // The manifest is followed through its folder: editors that save by
  // renaming a new file over the old one would end a watch on the file itself.
  if (auto st = (*manifest_watcher)->Follow(paths.manifest); !st) {
    return sys::Unexpected(sys::Error::Wrap("failed to watch manifest", st.error()));
  }
  auto dist_watcher = watcher::Watcher::New(kDebounce);
  if (!dist_watcher) return sys::Unexpected(sys::Error::Wrap("failed to create dist watcher", dist_watcher.error()));

  const bool on_terminal = ctx.in.terminal;
  std::optional<tui::Program> program;
  if (on_terminal) program.emplace();
  Screen screen(program ? &*program : nullptr);

  // The two streams apart: a line on the error stream marks a failed build.
  auto vite = rt->WatchCmd(paths.root).Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kCapture).Start();
  if (!vite) return sys::Unexpected(sys::Error::Wrap("failed to start vite watch", vite.error()));

  // Set once Vite has exited, to how it ended.
  std::string vite_end;
  std::stop_source vite_gone;
  sys::Status ran;
  {
    // Every way out of this block, an exception included, ends the threads
    // in reverse order: the tasks stop on their own tokens and are joined,
    // then Vite's group is ended, then the reader, which returns only once
    // Vite has exited, is joined.
    std::jthread reader([&] {
      vite_end = "Vite exited: " + ReadOutput(*vite, screen);
      vite_gone.request_stop();
      // Dropped once the dashboard has ended (q, ctrl+c, a signal).
      if (program) program->Send(ui::ViteErrorMsg{.Err = sys::Error(vite_end)});
    });
    sys::EndOnExit end_vite(*vite);
    std::jthread manifest_task(
        [&](std::stop_token stop) { ManifestTask(stop, paths, *manifest_watcher, screen, preview.get()); });
    std::jthread dist_task(
        [&](std::stop_token stop) { DistTask(stop, paths, *dist_watcher, screen, preview.get()); });
    // A signal from outside ends dev mode the way q does ("Shutting down..."
    // included); the forwarding has already passed it on to Vite's group.
    std::jthread signals([&](std::stop_token stop) {
      if (sys::WaitForInterrupt(stop) && program) program->Send(tui::KeyMsg{.name = "q", .text = "q"});
    });

    if (program) {
      auto done = program->Run(ui::NewDevModel(m.ID));
      if (!done) ran = sys::Unexpected(done.error());
    } else {
      // Without a dashboard nobody would see that Vite has gone: that ends
      // dev mode, as does a signal.
      (void)sys::WaitForInterrupt(vite_gone.get_token());
    }
    if (preview) preview->Stop();
  }
  (void)(*dist_watcher)->Close();
  (void)(*manifest_watcher)->Close();
  if (!ran) return sys::Unexpected(ran.error());
  // Vite ended by itself, not by the way out nor by a signal passed on to it.
  if (!program && !sys::Interrupted()) return Stop(vite_end);
  ui::Success("Dev mode stopped.");
  return Exit::kOk;
}

}  // namespace norvane::cmd
