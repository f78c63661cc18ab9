// DevModel: the live dashboard of dev mode. It records what dev mode's tasks
// tell it (file changes, Vite's output lines, errors) and draws the space's
// id, the watch build's state, the last change, the last build time, the
// newest output lines, the errors and the key help. It starts no work itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tui/msg.h"
#include "ui/spinner.h"

namespace norvane::ui {

// A watched source file changed and was processed. `Rebuilds` is false when
// the change starts no build (a manifest that does not read): the status
// then stays as it was instead of waiting for a build that never comes.
struct FileChangeMsg {
  std::string Path;
  std::chrono::system_clock::time_point Time;
  bool Rebuilds = true;
};

// One output line of Vite's watch process, without its line end. A line of
// its error stream (`Error`) turns the status to "Error" until the next
// finished build.
struct ViteOutputMsg {
  std::string Line;
  bool Error = false;
};

// The manifest no longer reads: `Text` says why. An empty `Text` means it
// reads again and takes the warning away.
struct ManifestWarningMsg {
  std::string Text;
};

// Watching for changes failed and was started again: `Text` says what
// failed. Shown where the manifest's warning is shown.
struct WatchWarningMsg {
  std::string Text;
};

// Preparing dist/ or installing it failed: `Text` names the file and the
// cause. An empty `Text` means an install succeeded and takes it away.
struct InstallWarningMsg {
  std::string Text;
};

// An error to be listed on the dashboard.
struct ViteErrorMsg {
  base::Error Err;
};

struct DevModel {
  static constexpr size_t kOutputLines = 20;

  Spinner spinner;
  std::string space_id;
  std::string status;  // "Starting...", "Rebuilding...", "Watching" or "Error"
  std::string last_change;
  std::optional<std::chrono::system_clock::time_point> last_build;
  std::vector<std::string> vite_output;  // the newest lines, oldest first
  std::vector<std::string> errors;
  std::string warning;  // why the manifest does not read, "" while it does
  std::string install_warning;  // why the last install failed, "" since a good one
  int width = 0;
  int height = 0;
  bool quitting = false;
  bool colour = false;  // whether View styles its text
  // The clock read when a build finishes; a seam for tests.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  // The spinner's first tick.
  tui::Cmd Init() const;
  // The next model and command for `msg`; never has side effects itself.
  std::pair<DevModel, tui::Cmd> Update(const tui::Msg& msg) const;
  // The dashboard, or "Shutting down..." once quitting.
  std::string View() const;
};

// A fresh dashboard for the space `space_id`: the spinner runner's spinner,
// status "Starting...", nothing else recorded, colour as ColourEnabled() says.
DevModel NewDevModel(std::string space_id);

}  // namespace norvane::ui
