#include "dev/session.h"

#include <chrono>
#include <condition_variable>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "copy/copy.h"
#include "dist/dist.h"
#include "entry/entry.h"
#include "manifest/manifest.h"
#include "project/paths.h"
#include "sys/fs.h"
#include "sys/identity.h"
#include "sys/signals.h"
#include "ui/dashboard.h"

namespace norvane::dev {

using namespace std::chrono_literals;

namespace {

constexpr auto kDebounce = 200ms;
constexpr auto kDistPoll = 500ms;

}  // namespace

void Screen::Send(tui::Msg msg) {
  if (program_ != nullptr) {
    // The dashboard shows the newest lines only: under a flood of output
    // the oldest queued lines give way instead of holding Vite's reader up.
    if (msg.As<ui::ViteOutputMsg>() != nullptr) return program_->SendDroppable(std::move(msg));
    return program_->Send(std::move(msg));
  }
  std::lock_guard lock(mu_);
  if (const auto* line = msg.As<ui::ViteOutputMsg>()) {
    out_.Print(line->Line + "\n");
  } else if (const auto* warning = msg.As<ui::ManifestWarningMsg>(); warning != nullptr && !warning->Text.empty()) {
    out_.Warn(warning->Text);
  } else if (const auto* watch = msg.As<ui::WatchWarningMsg>()) {
    out_.Warn(watch->Text);
  } else if (const auto* install = msg.As<ui::InstallWarningMsg>()) {
    // Said once while it lasts: every further dist event would repeat it.
    if (!install->Text.empty() && install->Text != install_warning_) out_.Warn(install->Text);
    install_warning_ = install->Text;
  }
}

namespace {

// The warning of an install that failed: the install folder and the cause.
ui::InstallWarningMsg InstallFailed(const Paths& paths, const base::Error& why) {
  return ui::InstallWarningMsg{.Text = fmt::format("Install to {} failed: {}", paths.install, why.message())};
}

// Takes the install lock, giving up when dev mode stops meanwhile; a lock
// that cannot be had is a warning on the screen.
std::optional<copy::InstallLock> LockInstall(const Paths& paths, std::stop_token stop, Screen& screen) {
  auto lock = copy::InstallLock::Acquire(paths.install, [] {}, stop);
  if (!lock) {
    if (!stop.stop_requested()) screen.Send(InstallFailed(paths, lock.error()));
    return std::nullopt;
  }
  return std::move(*lock);
}

// Copies dist/ into the install folder. A failure is a warning on the screen
// until the next complete install takes it away.
void Install(const Paths& paths, preview::Preview* preview, Screen& screen) {
  base::Status done = sys::MkdirAll(paths.install, 0755);
  if (done) done = copy::Dir(paths.dist, paths.install);
  if (!done) {
    screen.Send(InstallFailed(paths, done.error()));
    return;
  }
  screen.Send(ui::InstallWarningMsg{});
  if (preview != nullptr) preview->Reload();
}

// The warning of a dist/ that could not be brought up to date, and so was
// not installed: an install would pair the new bundle with the old
// fingerprint.
ui::InstallWarningMsg NotPrepared(const base::Error& why) {
  return ui::InstallWarningMsg{.Text = "dist/ not installed: " + why.message()};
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
  while (std::optional<base::Error> error = w->Errors().TryPop()) why = error->message();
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
void ManifestTask(std::stop_token stop, const Paths& paths, std::unique_ptr<watcher::Watcher>& w, Screen& screen,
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
    bool rebuilds = false;
    if (!m) {
      screen.Send(ui::ManifestWarningMsg{.Text = m.error().message()});
      warned = true;
    } else {
      if (warned) screen.Send(ui::ManifestWarningMsg{});
      warned = false;
      rebuilds = entry::WriteEntry(paths.root, *m).has_value();
    }
    // Said at once: Vite rebuilds as soon as it sees the new entry module,
    // and its "built in" line must come after this, not before it while
    // dist/ is still being installed. Only a new entry module gives a build.
    screen.Send(ui::FileChangeMsg{.Path = event->Path, .Time = std::chrono::system_clock::now(), .Rebuilds = rebuilds});
    if (m && sys::IsDir(paths.dist)) {
      // Held from the rewrite to the end of the copy, so the dist task never
      // installs a half-written manifest.
      if (auto lock = LockInstall(paths, stop, screen)) {
        if (auto raw = manifest::ReadRaw(paths.root)) {
          if (auto prepared = dist::PrepareDist(paths.root, paths.id, dist::BrainCopy::kIfMissing, std::move(*raw)); !prepared) {
            screen.Send(NotPrepared(prepared.error()));
          } else {
            Install(paths, preview, screen);
          }
        }
      }
    }
  }
}

// Waits until dist/ exists; false when dev mode stops first.
bool WaitForDist(const Paths& paths, std::stop_token stop) {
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
void WatchDist(const Paths& paths, watcher::Watcher& w) {
  (void)w.Add(paths.dist);
  if (auto names = sys::ReadDirNames(paths.dist)) {
    for (const std::string& name : *names) {
      std::string sub = sys::JoinPath(paths.dist, name);
      if (sys::IsDir(sub)) (void)w.Add(sub);
    }
  }
}

// Brings dist/ up to date with what a build leaves and installs it.
void PrepareAndInstall(const Paths& paths, std::stop_token stop, preview::Preview* preview, Screen& screen) {
  if (!sys::IsDir(paths.dist)) return;
  if (auto lock = LockInstall(paths, stop, screen)) {
    // A manifest that does not read leaves both manifests as they were
    // (the manifest task warns about it); the bundle is still installed.
    if (auto raw = manifest::ReadRaw(paths.root)) {
      if (auto prepared = dist::PrepareDist(paths.root, paths.id, dist::BrainCopy::kIfMissing, std::move(*raw)); !prepared) {
        screen.Send(NotPrepared(prepared.error()));
        return;
      }
    }
    Install(paths, preview, screen);
  }
}

// Whether `path` is a temporary file of an atomic write (".name.tmpXXXXXX"):
// its rename brings an event of its own, and a write that failed (a full
// disk) must not start another round, which would fail and start another.
bool IsTemporary(const std::string& path) {
  const std::string name = sys::BaseName(path);
  return name.starts_with('.') && name.find(".tmp") != std::string::npos;
}

// The dist task: waits for dist/ to appear, watches it and its direct
// subfolders, and after every debounced change under it prepares dist/ and
// reinstalls. A dist/ that is removed (`norvane clean`, `rm -rf dist`, a
// bundler emptying it) takes its watch with it: the task then waits for it
// to come back and watches it again. A watcher that fails is replaced, and
// dist/ watched and installed again. `dist_before` says whether dist/ was
// there before Vite started: one that Vite made before this task began
// watching counts as appeared meanwhile.
void DistTask(std::stop_token stop, const Paths& paths, std::unique_ptr<watcher::Watcher>& w, Screen& screen,
              preview::Preview* preview, bool dist_before) {
  bool waited = !dist_before;
  for (;;) {
    if (!WaitForDist(paths, stop)) return;
    const sys::FolderId watched = sys::FolderIdentity(paths.dist);
    WatchDist(paths, *w);
    // A dist/ that appeared meanwhile may already hold all of Vite's build,
    // written before the watch began: install what is there once.
    if (waited) PrepareAndInstall(paths, stop, preview, screen);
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
      bool changed = !IsTemporary(event->Path);
      while (auto more = w->Events().TryPop()) {
        lost = lost || more->Path == paths.dist;
        changed = changed || !IsTemporary(more->Path);
      }
      // An event on dist/ itself is its removal or move (or a change of its
      // attributes, for which watching again is harmless).
      if (lost) break;
      if (changed) PrepareAndInstall(paths, stop, preview, screen);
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

}  // namespace

Session::Session(Paths paths, ui::Output out, bool dashboard, std::unique_ptr<preview::Preview> preview,
                 std::unique_ptr<watcher::Watcher> manifest_watcher, std::unique_ptr<watcher::Watcher> dist_watcher)
    : paths_(std::move(paths)),
      preview_(std::move(preview)),
      manifest_watcher_(std::move(manifest_watcher)),
      dist_watcher_(std::move(dist_watcher)),
      screen_(dashboard ? &program_.emplace() : nullptr, out) {}

base::Result<std::unique_ptr<Session>> Session::Open(Paths paths, ui::Output out, bool dashboard,
                                                    std::unique_ptr<preview::Preview> preview) {
  auto manifest_watcher = watcher::Watcher::New(kDebounce);
  if (!manifest_watcher) return base::Unexpected(base::Error::Wrap("failed to create watcher", manifest_watcher.error()));
  // Editors that save by renaming a new file over the old one would end a
  // watch on the file itself.
  if (auto st = (*manifest_watcher)->Follow(paths.manifest); !st) {
    return base::Unexpected(base::Error::Wrap("failed to watch manifest", st.error()));
  }
  auto dist_watcher = watcher::Watcher::New(kDebounce);
  if (!dist_watcher) return base::Unexpected(base::Error::Wrap("failed to create dist watcher", dist_watcher.error()));
  return std::unique_ptr<Session>(new Session(std::move(paths), out, dashboard, std::move(preview),
                                              std::move(*manifest_watcher), std::move(*dist_watcher)));
}

base::Status Session::Start(sys::Process vite) {
  const bool dist_before = sys::IsDir(paths_.dist);
  // The two streams apart: a line on the error stream marks a failed build.
  auto started = vite.Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kCapture).Start();
  if (!started) return base::Unexpected(base::Error::Wrap("failed to start vite watch", started.error()));
  vite_.emplace(std::move(*started));
  reader_ = std::jthread([this] {
    vite_end_ = "Vite exited: " + ReadOutput(*vite_, screen_);
    vite_gone_.request_stop();
    // Dropped once the dashboard has ended (q, ctrl+c, a signal).
    if (program_) program_->Send(ui::ViteErrorMsg{.Err = base::Error(vite_end_)});
  });
  manifest_task_ = std::jthread(
      [this](std::stop_token stop) { ManifestTask(stop, paths_, manifest_watcher_, screen_, preview_.get()); });
  dist_task_ = std::jthread([this, dist_before](std::stop_token stop) {
    DistTask(stop, paths_, dist_watcher_, screen_, preview_.get(), dist_before);
  });
  // A signal from outside ends dev mode the way q does ("Shutting down..."
  // included); the forwarding has already passed it on to Vite's group.
  signals_ = std::jthread([this](std::stop_token stop) {
    if (sys::WaitForInterrupt(stop) && program_) program_->Send(tui::KeyMsg{.name = "q", .text = "q"});
  });
  return {};
}

Ending Session::Run() {
  Ending end;
  if (program_) {
    if (auto done = program_->Run(ui::NewDevModel(paths_.id)); !done) end.ran = base::Unexpected(done.error());
    return end;
  }
  // Without a dashboard nobody would see that Vite has gone: that ends dev
  // mode, as does a signal.
  (void)sys::WaitForInterrupt(vite_gone_.get_token());
  // Raised only after the reader has set how Vite ended.
  if (vite_gone_.stop_requested()) end.vite_exited = vite_end_;
  return end;
}

Session::~Session() {
  // 1. The tasks and the signal watch stop on their own tokens and are joined.
  for (std::jthread* task : {&manifest_task_, &dist_task_, &signals_}) {
    task->request_stop();
    if (task->joinable()) task->join();
  }
  // 2. Vite's group ends (harmless when Vite has exited by itself) ...
  if (vite_) vite_->Kill();
  // 3. ... which closes its pipes and so ends the reader.
  if (reader_.joinable()) reader_.join();
  // 4. Nothing reloads the preview any more.
  if (preview_) preview_->Stop();
  // 5. Nothing reads the watchers any more.
  (void)dist_watcher_->Close();
  (void)manifest_watcher_->Close();
}

}  // namespace norvane::dev
