// Dev mode's running part: Vite's watch build, the tasks that keep dist/ and
// the install folder current, and the dashboard (or plain lines without a
// terminal) that shows it all. Vite rebuilds dist/ on every source change and
// says so in its output: "build started..." before it writes, "built in
// <n>ms." once every file is written. That line starts the install at once:
// what a build adds next to the bundle (the brain copy, dist/manifest.json
// with the bundle's fingerprint and its twin dist/space.manifest.json) is
// brought up to date and dist/ copied into the install folder. A watcher on
// dist/ stays as the backstop for changes that come without such a line (a
// dist/ removed and back, files put there by hand, a Vite whose lines read
// otherwise); a watcher on the manifest regenerates the entry module,
// refreshes both manifests and reinstalls. No install copies while Vite is
// between its two lines, and one under way when the next build starts is
// given up, the earlier install left whole: the next line installs again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "preview/preview.h"
#include "sys/process.h"
#include "tui/msg.h"
#include "tui/program.h"
#include "ui/output.h"
#include "watcher/watcher.h"

namespace norvane::dev {

// The paths every task shares, fixed at start.
struct Paths {
  std::string root;
  std::string manifest;  // root/space.manifest.json
  std::string dist;      // root/dist
  std::string install;   // ~/.norvane/spaces/<id>
  std::string id;        // the space's id at start, which names the bundle
};

// Where the tasks' messages go: the dashboard on a terminal, else plain
// lines on `out` (dev mode started by a script or a test runner).
class Screen {
 public:
  Screen(tui::Program* program, ui::Output out) : program_(program), out_(out) {}

  // Hands `msg` to the dashboard, or prints what it says as a plain line.
  void Send(tui::Msg msg);

 private:
  tui::Program* program_;
  ui::Output out_;
  std::mutex mu_;                // keeps plain lines whole
  std::string install_warning_;  // the install warning last printed, "" since a good install
};

// What Vite's output lines tell about its watch build, and when the last
// complete install began its copy: shared by the output reader, which feeds
// it, and the tasks that install.
class Progress {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;

  // A build that Vite reported finished.
  struct Built {
    Steady::time_point line;       // when its "built in" line came
    System::time_point started;    // when its "build started" line came
    System::time_point previous;   // when the build before it started, or the session began
  };

  Progress() : started_(System::now()), previous_(started_) {}

  // Takes one line of Vite's output: "build started" begins a build (and
  // raises the token that Idle handed out), "built in" ends it and is kept
  // for NextBuilt, and a line of the error stream ends it too: a failed
  // build ends with its error and writes nothing.
  void Take(std::string_view line, bool error);

  // Waits for a finished build not yet handed out; builds that finished
  // meanwhile count as the newest one. nullopt once `stop` is raised.
  std::optional<Built> NextBuilt(std::stop_token stop);

  // Waits until Vite is not between "build started" and the build's end;
  // then returns a token that the next "build started" raises. nullopt once
  // `stop` is raised.
  std::optional<std::stop_token> Idle(std::stop_token stop);

  // How many builds Vite has reported finished.
  uint64_t Builds() const;
  // Waits until more than `seen` builds are finished, at most `limit`;
  // false once `stop` is raised.
  bool WaitForBuild(uint64_t seen, std::chrono::milliseconds limit, std::stop_token stop);

  // When the last complete install began its copy; the clock's epoch before the first.
  Steady::time_point Copied() const;
  void SetCopied(Steady::time_point began);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool building_ = false;
  std::optional<Built> built_;  // finished, not yet handed out
  uint64_t builds_ = 0;
  System::time_point started_;  // the current or last build's "build started"
  System::time_point previous_;
  std::stop_source next_start_;
  Steady::time_point copied_{};
};

// How a session's run ended.
struct Ending {
  base::Status ran;                         // the dashboard's own failure, if any
  std::optional<std::string> vite_exited;  // without a dashboard: how Vite ended by itself ("Vite exited: ...")
};

// One run of dev mode from Vite's start to the end of every thread it
// started. Open it, Start it, Run it; destroying it shuts everything down in
// order, on every way out.
class Session {
 public:
  // Makes the two watchers for `paths` (the manifest followed through its
  // folder, so that a save by rename keeps it watched) and, with `dashboard`,
  // the dashboard program; lines go to `out`. Errors: "failed to create
  // watcher: ...", "failed to watch manifest: ...", "failed to create dist
  // watcher: ...". The session owns `preview` (nullptr: none) from here on.
  // `preview_row` is what the dashboard's Preview row says ("" for none).
  static base::Result<std::unique_ptr<Session>> Open(Paths paths, ui::Output out, bool dashboard,
                                                     std::unique_ptr<preview::Preview> preview,
                                                     std::string preview_row = {});

  // Starts Vite's watch build from `vite` (its two streams captured) and the
  // threads: the output reader, the build task (which installs on Vite's
  // "built in" line), the manifest task, the dist task and the signal
  // watch. Error: "failed to start vite watch: ...".
  base::Status Start(sys::Process vite);

  // Shows the dashboard until q, ctrl+c, ctrl+\ or an interrupting signal;
  // without one, waits for such a signal or for Vite's own exit.
  Ending Run();

  // The shutdown order: the tasks and the signal watch stop on their tokens
  // and are joined, then Vite's group is ended, then the reader (which
  // returns once Vite's pipes close) is joined, then the preview is stopped
  // and the watchers closed, the dist watcher first.
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  Session(Paths paths, ui::Output out, bool dashboard, std::unique_ptr<preview::Preview> preview,
          std::unique_ptr<watcher::Watcher> manifest_watcher, std::unique_ptr<watcher::Watcher> dist_watcher);

  Paths paths_;
  std::unique_ptr<preview::Preview> preview_;
  std::string preview_row_;
  std::unique_ptr<watcher::Watcher> manifest_watcher_;
  std::unique_ptr<watcher::Watcher> dist_watcher_;
  std::optional<tui::Program> program_;  // the dashboard, on a terminal
  Screen screen_;
  std::optional<sys::Child> vite_;
  std::string vite_end_;       // set once Vite has exited, to how it ended
  std::stop_source vite_gone_;  // raised once Vite has exited
  Progress progress_;
  std::jthread reader_;
  std::jthread build_task_;
  std::jthread manifest_task_;
  std::jthread dist_task_;
  std::jthread signals_;
};

}  // namespace norvane::dev
