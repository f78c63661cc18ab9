// Dev mode's running part: Vite's watch build, the tasks that keep dist/ and
// the install folder current, and the dashboard (or plain lines without a
// terminal) that shows it all. Vite rebuilds dist/ on every source change; a
// watcher on dist/ keeps what a build adds next to the bundle (the brain
// copy, dist/manifest.json with the bundle's fingerprint and its twin
// dist/space.manifest.json) current and copies dist/ into the install folder
// after each change; a watcher on the manifest regenerates the entry module,
// refreshes both manifests and reinstalls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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
  static base::Result<std::unique_ptr<Session>> Open(Paths paths, ui::Output out, bool dashboard,
                                                    std::unique_ptr<preview::Preview> preview);

  // Starts Vite's watch build from `vite` (its two streams captured) and the
  // threads: the output reader, the manifest task, the dist task and the
  // signal watch. Error: "failed to start vite watch: ...".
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
  std::unique_ptr<watcher::Watcher> manifest_watcher_;
  std::unique_ptr<watcher::Watcher> dist_watcher_;
  std::optional<tui::Program> program_;  // the dashboard, on a terminal
  Screen screen_;
  std::optional<sys::Child> vite_;
  std::string vite_end_;       // set once Vite has exited, to how it ended
  std::stop_source vite_gone_;  // raised once Vite has exited
  std::jthread reader_;
  std::jthread manifest_task_;
  std::jthread dist_task_;
  std::jthread signals_;
};

}  // namespace norvane::dev
