#include "dev/session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/safe_text.h"
#include "base/text.h"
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
  } else if (const auto* installed = msg.As<ui::InstalledMsg>()) {
    out_.Info("Installed: " + ui::InstalledText(*installed));
  }
}

void Progress::Take(std::string_view line, bool error) {
  std::lock_guard lock(mu_);
  if (line.find("build started") != std::string_view::npos) {
    building_ = true;
    previous_ = started_;
    started_ = System::now();
    next_start_.request_stop();
    next_start_ = std::stop_source();
  } else if (line.find("built in") != std::string_view::npos) {
    building_ = false;
    built_ = Built{.line = Steady::now(), .started = started_, .previous = previous_};
    ++builds_;
  } else if (error) {
    building_ = false;
  } else {
    return;
  }
  cv_.notify_all();
}

std::optional<Progress::Built> Progress::NextBuilt(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return built_.has_value(); })) return std::nullopt;
  Built built = *built_;
  built_.reset();
  return built;
}

std::optional<std::stop_token> Progress::Idle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return !building_; })) return std::nullopt;
  return next_start_.get_token();
}

uint64_t Progress::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

bool Progress::WaitForBuild(uint64_t seen, std::chrono::milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  (void)cv_.wait_for(lock, stop, limit, [this, seen] { return builds_ != seen; });
  return !stop.stop_requested();
}

Progress::Steady::time_point Progress::Copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

void Progress::SetCopied(Steady::time_point began) {
  std::lock_guard lock(mu_);
  copied_ = std::max(copied_, began);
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

// What an install follows, for the dashboard's "<ms> after save": the
// source save, else Vite's "built in" line; neither for a change under
// dist/ alone.
struct Cause {
  std::optional<Progress::System::time_point> save;
  std::optional<Progress::Steady::time_point> line;
};

// The system clock's reading for the steady time `t`; nullopt for an unset one.
std::optional<Progress::System::time_point> SystemTime(Progress::Steady::time_point t) {
  if (t == Progress::Steady::time_point{}) return std::nullopt;
  return Progress::System::now() -
         std::chrono::duration_cast<Progress::System::duration>(Progress::Steady::now() - t);
}

// The dashboard's word on an install that has just finished: the bundle it
// copied with its size, and how long after its cause.
ui::InstalledMsg Installed(const Paths& paths, const Cause& cause) {
  const std::string bundle = project::BundleName(paths.id);
  const std::string installed = sys::JoinPath(paths.install, bundle);
  auto info = sys::StatInfo(installed);
  // A later install that put its tree in place meanwhile removes the folder
  // this look went through: looked at again, the name leads into the new one.
  if (!info) info = sys::StatInfo(installed);
  // A dist/ installed before Vite wrote its bundle names none.
  std::string what;
  if (info) what = base::EscapedName(bundle) + " " + base::DecimalSize(info->size);
  const auto now = Progress::System::now();
  ui::InstalledMsg msg{.What = std::move(what), .Time = now, .After = std::nullopt, .AfterSave = cause.save.has_value()};
  if (cause.save) {
    msg.After = std::chrono::duration_cast<std::chrono::milliseconds>(now - *cause.save);
  } else if (cause.line) {
    msg.After = std::chrono::duration_cast<std::chrono::milliseconds>(Progress::Steady::now() - *cause.line);
  }
  return msg;
}

// The tasks' shared state, passed to every install.
struct Shared {
  const Paths& paths;
  preview::Preview* preview;
  Screen& screen;
  Progress& progress;
};

// Copies dist/ into the install folder, the copy given up when dev mode
// stops or `next_build` is raised (Vite has started writing again: its
// "built in" line installs anew) and the earlier install left whole. A
// failure is a warning on the screen until the next complete install takes
// it away.
void Install(const Shared& s, std::stop_token stop, std::stop_token next_build, const Cause& cause) {
  std::stop_source either;
  std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
  std::stop_callback on_build(next_build, [&either] { either.request_stop(); });
  const auto began = Progress::Steady::now();
  base::Status done = sys::MkdirAll(s.paths.install, 0755);
  if (done) done = copy::Dir(s.paths.dist, s.paths.install, either.get_token());
  if (!done) {
    if (!either.stop_requested()) s.screen.Send(InstallFailed(s.paths, done.error()));
    return;
  }
  s.progress.SetCopied(began);
  s.screen.Send(ui::InstallWarningMsg{});
  s.screen.Send(Installed(s.paths, cause));
  if (s.preview != nullptr) s.preview->Reload();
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
void ManifestTask(std::stop_token stop, const Shared& s, std::unique_ptr<watcher::Watcher>& w) {
  const Paths& paths = s.paths;
  Screen& screen = s.screen;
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
      // Not while Vite writes; held from the rewrite to the end of the copy,
      // so the dist task never installs a half-written manifest.
      std::optional<std::stop_token> next_build = s.progress.Idle(stop);
      std::optional<copy::InstallLock> lock;
      if (next_build) lock = LockInstall(paths, stop, screen);
      if (lock) {
        if (auto raw = manifest::ReadRaw(paths.root)) {
          if (auto prepared = dist::PrepareDist(paths.root, paths.id, dist::BrainCopy::kIfMissing, std::move(*raw)); !prepared) {
            screen.Send(NotPrepared(prepared.error()));
          } else {
            Install(s, stop, *next_build, Cause{.save = SystemTime(event->Last), .line = std::nullopt});
          }
        }
      }
    }
  }
}

// Waits until dist/ exists, looking again every kDistPoll and as soon as
// Vite reports a build; false when dev mode stops first.
bool WaitForDist(const Paths& paths, Progress& progress, std::stop_token stop) {
  for (uint64_t seen = progress.Builds(); !sys::IsDir(paths.dist); seen = progress.Builds()) {
    if (!progress.WaitForBuild(seen, kDistPoll, stop)) return false;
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

// Brings dist/ up to date with what a build leaves and installs it, once
// Vite is not writing. With `changed`, only when that change came after the
// last complete install began its copy: an earlier one is in that install.
void PrepareAndInstall(const Shared& s, std::stop_token stop, const Cause& cause,
                       std::optional<Progress::Steady::time_point> changed = std::nullopt) {
  const Paths& paths = s.paths;
  if (!sys::IsDir(paths.dist)) return;
  std::optional<std::stop_token> next_build = s.progress.Idle(stop);
  if (!next_build) return;
  auto lock = LockInstall(paths, stop, s.screen);
  if (!lock || (changed && *changed < s.progress.Copied())) return;
  // A manifest that does not read leaves both manifests as they were (the
  // manifest task warns about it); the bundle is still installed.
  if (auto raw = manifest::ReadRaw(paths.root)) {
    if (auto prepared = dist::PrepareDist(paths.root, paths.id, dist::BrainCopy::kIfMissing, std::move(*raw));
        !prepared) {
      s.screen.Send(NotPrepared(prepared.error()));
      return;
    }
  }
  Install(s, stop, *next_build, cause);
}

// The newest time a file under `dir` was last changed in (`after`,
// `until`]; nullopt when none was. A save of a source file sets it, and so
// dates the save that a build followed, as finely as the file system keeps
// file times.
std::optional<Progress::System::time_point> NewestChange(const std::string& dir, Progress::System::time_point after,
                                                         Progress::System::time_point until) {
  using namespace std::chrono;
  const int64_t from = duration_cast<nanoseconds>(after.time_since_epoch()).count();
  const int64_t to = duration_cast<nanoseconds>(until.time_since_epoch()).count();
  int64_t newest = 0;
  (void)sys::WalkTree(dir, "", [&](const sys::TreeEntry& e) -> base::Status {
    if (auto info = sys::StatInfo(e.path); info && info->mtime_ns > from && info->mtime_ns <= to) {
      newest = std::max(newest, info->mtime_ns);
    }
    return {};
  });
  if (newest == 0) return std::nullopt;
  return Progress::System::time_point(duration_cast<Progress::System::duration>(nanoseconds(newest)));
}

// The build task: installs after every build Vite reports finished, as
// soon as its line arrives, with no settling time: Vite prints the line once
// its writes have all completed (bench/dev.sh counts the bundles found whole
// at their line's arrival: all of them). A plugin that writes later still
// causes dist events, which the dist task installs.
void BuildTask(std::stop_token stop, const Shared& s) {
  for (;;) {
    std::optional<Progress::Built> built = s.progress.NextBuilt(stop);
    if (!built) return;
    const Cause cause{.save = NewestChange(sys::JoinPath(s.paths.root, "src"), built->previous, built->started),
                      .line = built->line};
    PrepareAndInstall(s, stop, cause);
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
void DistTask(std::stop_token stop, const Shared& s, std::unique_ptr<watcher::Watcher>& w, bool dist_before) {
  const Paths& paths = s.paths;
  bool waited = !dist_before;
  for (;;) {
    if (!WaitForDist(paths, s.progress, stop)) return;
    const sys::FolderId watched = sys::FolderIdentity(paths.dist);
    const auto watch_began = Progress::Steady::now();
    WatchDist(paths, *w);
    // A dist/ that appeared meanwhile may already hold all of Vite's build,
    // written before the watch began: install what is there once, unless
    // an install that began copying since then has it.
    if (waited) PrepareAndInstall(s, stop, Cause{}, watch_began);
    waited = true;
    for (;;) {
      std::optional<watcher::Event> event = NextEvent(*w, stop, kDistPoll);
      if (stop.stop_requested()) return;
      if (w->Failed().stop_requested()) {
        if (!Rewatch(w, "dist", s.screen)) return;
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
      std::optional<Progress::Steady::time_point> changed;
      auto note = [&](const watcher::Event& e) {
        if (!IsTemporary(e.Path)) changed = std::max(changed.value_or(e.Last), e.Last);
      };
      note(*event);
      while (auto more = w->Events().TryPop()) {
        lost = lost || more->Path == paths.dist;
        note(*more);
      }
      // An event on dist/ itself is its removal or move (or a change of its
      // attributes, for which watching again is harmless).
      if (lost) break;
      // What Vite wrote was installed on its line already; this catches the rest.
      if (changed) PrepareAndInstall(s, stop, Cause{}, changed);
    }
  }
}

// Hands every line of `lines` to `progress` and the screen as Vite's output.
void SendLines(Progress& progress, Screen& screen, std::string_view lines, bool error) {
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    progress.Take(line, error);
    screen.Send(ui::ViteOutputMsg{.Line = std::string(line), .Error = error});
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

// The output reader: hands every line of Vite's two output streams to
// `progress` and the screen, those of its error stream marked; ends when
// Vite has exited and returns how it ended ("exit status 1").
std::string ReadOutput(sys::Child& vite, Progress& progress, Screen& screen) {
  sys::Finished done =
      vite.Wait([&](std::string_view lines) { SendLines(progress, screen, lines, false); },
                [&](std::string_view lines) { SendLines(progress, screen, lines, true); });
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
                                                     std::unique_ptr<preview::Preview> preview,
                                                     std::string preview_row) {
  auto manifest_watcher = watcher::Watcher::New(kDebounce);
  if (!manifest_watcher) return base::Unexpected(base::Error::Wrap("failed to create watcher", manifest_watcher.error()));
  // Editors that save by renaming a new file over the old one would end a
  // watch on the file itself.
  if (auto st = (*manifest_watcher)->Follow(paths.manifest); !st) {
    return base::Unexpected(base::Error::Wrap("failed to watch manifest", st.error()));
  }
  auto dist_watcher = watcher::Watcher::New(kDebounce);
  if (!dist_watcher) return base::Unexpected(base::Error::Wrap("failed to create dist watcher", dist_watcher.error()));
  auto session = std::unique_ptr<Session>(new Session(std::move(paths), out, dashboard, std::move(preview),
                                                      std::move(*manifest_watcher), std::move(*dist_watcher)));
  session->preview_row_ = std::move(preview_row);
  return session;
}

base::Status Session::Start(sys::Process vite) {
  const bool dist_before = sys::IsDir(paths_.dist);
  // The two streams apart: a line on the error stream marks a failed build.
  auto started = vite.Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kCapture).Start();
  if (!started) return base::Unexpected(base::Error::Wrap("failed to start vite watch", started.error()));
  vite_.emplace(std::move(*started));
  reader_ = std::jthread([this] {
    vite_end_ = "Vite exited: " + ReadOutput(*vite_, progress_, screen_);
    vite_gone_.request_stop();
    // Dropped once the dashboard has ended (q, ctrl+c, a signal).
    if (program_) program_->Send(ui::ViteErrorMsg{.Err = base::Error(vite_end_)});
  });
  build_task_ = std::jthread([this](std::stop_token stop) { BuildTask(stop, Shared{paths_, preview_.get(), screen_, progress_}); });
  manifest_task_ = std::jthread([this](std::stop_token stop) {
    ManifestTask(stop, Shared{paths_, preview_.get(), screen_, progress_}, manifest_watcher_);
  });
  dist_task_ = std::jthread([this, dist_before](std::stop_token stop) {
    DistTask(stop, Shared{paths_, preview_.get(), screen_, progress_}, dist_watcher_, dist_before);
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
    if (auto done = program_->Run(ui::NewDevModel(paths_.id, preview_row_)); !done) {
      end.ran = base::Unexpected(done.error());
    }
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
  for (std::jthread* task : {&build_task_, &manifest_task_, &dist_task_, &signals_}) {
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
