#include "ui/dashboard.h"

#include <ctime>

#include "base/utf8.h"
#include "sys/clock.h"
#include "tui/render.h"
#include "ui/style.h"

namespace norvane::ui {

namespace {

// 24-hour local time, "14:03:07".
std::string ClockTime(std::chrono::system_clock::time_point t) {
  return sys::FormatLocal(std::chrono::system_clock::to_time_t(t), "%H:%M:%S");
}

// `line` cut to `width` columns, ending in "…" when cut. An output line can
// be 64 KiB long; wrapped over hundreds of rows it would push the dashboard
// off the screen. Width 0 (unknown) leaves the line whole.
std::string FitWidth(const std::string& line, int width) {
  if (width <= 0 || tui::DisplayWidth(line) <= width) return line;
  int used = 0;
  size_t at = line.size();
  for (const base::Rune& r : base::Runes(line)) {
    const int w = r.valid ? base::RuneWidth(r.code) : 1;
    if (used + w > width - 1) {
      at = r.offset;
      break;
    }
    used += w;
  }
  return line.substr(0, at) + "…";
}

}  // namespace

// Only the spinner part of NewSpinner's model is taken, so the empty Action passed in is never
// run.
DevModel NewDevModel(std::string space_id) {
  return DevModel{
      .spinner = NewSpinner(std::string(), Action()).spinner,
      .space_id = std::move(space_id),
      .status = "Starting...",
      .colour = ColourEnabled(),
  };
}

tui::Cmd DevModel::Init() const { return spinner.Tick(); }

std::pair<DevModel, tui::Cmd> DevModel::Update(const tui::Msg& msg) const {
  DevModel next = *this;
  if (const auto* size = msg.As<tui::WindowSizeMsg>()) {
    next.width = size->width;
    next.height = size->height;
  } else if (msg.As<SpinnerTickMsg>() != nullptr) {
    next.spinner.frame = (spinner.frame + 1) % spinner.frames.size();
    return {std::move(next), next.spinner.Tick()};
  } else if (const auto* change = msg.As<FileChangeMsg>()) {
    next.last_change = change->Path;
    if (change->Rebuilds) next.status = "Rebuilding...";
  } else if (const auto* output = msg.As<ViteOutputMsg>()) {
    next.vite_output.push_back(output->Line);
    if (next.vite_output.size() > kOutputLines) {
      next.vite_output.erase(next.vite_output.begin(),
                             next.vite_output.end() - static_cast<std::ptrdiff_t>(kOutputLines));
    }
    // Vite's end-of-build line: "built in 193ms." in watch mode. A failed
    // build ends with its error instead, on the error stream.
    if (output->Line.find("built in") != std::string::npos) {
      next.status = "Watching";
      next.last_build = now();
    } else if (output->Error) {
      next.status = "Error";
    }
  } else if (const auto* manifest = msg.As<ManifestWarningMsg>()) {
    next.warning = manifest->Text;
  } else if (const auto* watch = msg.As<WatchWarningMsg>()) {
    next.warning = watch->Text;
  } else if (const auto* install = msg.As<InstallWarningMsg>()) {
    next.install_warning = install->Text;
  } else if (const auto* error = msg.As<ViteErrorMsg>()) {
    next.errors.push_back(error->Err.message());
    next.status = "Error";
  } else if (const auto* key = msg.As<tui::KeyMsg>()) {
    if (key->name == "c") {
      next.vite_output.clear();
      next.errors.clear();
    } else if (key->name == "q" || key->name == "ctrl+c" || key->name == "ctrl+\\") {
      next.quitting = true;
      return {std::move(next), tui::Cmd::Quit()};
    }
  }
  return {std::move(next), {}};
}

std::string DevModel::View() const {
  if (quitting) return DimStyle.Render("Shutting down...", colour) + "\n";

  std::string out = TitleStyle.Render("  norvane dev — " + space_id, colour) + "\n";
  std::string marker;
  if (status == "Watching") {
    marker = SuccessStyle.Render("●", colour);
  } else if (status == "Error") {
    marker = ErrorStyle.Render("●", colour);
  } else {
    marker = spinner.View(colour);
  }
  out += "  " + marker + " " + status + "\n";
  if (!last_change.empty()) out += "  " + DimStyle.Render("Changed:", colour) + " " + last_change + "\n";
  if (last_build) out += "  " + DimStyle.Render("Built:", colour) + " " + ClockTime(*last_build) + "\n";
  if (!warning.empty()) out += "  " + WarnStyle.Render("⚠ " + warning, colour) + "\n";
  if (!install_warning.empty()) out += "  " + WarnStyle.Render("⚠ " + install_warning, colour) + "\n";
  out += "\n";
  if (!vite_output.empty()) {
    out += DimStyle.Render("  Vite output:", colour) + "\n";
    for (const std::string& line : vite_output) {
      out += "  " + DimStyle.Render(FitWidth(line, width - 2), colour) + "\n";
    }
    out += "\n";
  }
  if (!errors.empty()) {
    out += ErrorStyle.Render("  Errors:", colour) + "\n";
    for (const std::string& message : errors) out += "  " + ErrorStyle.Render(message, colour) + "\n";
    out += "\n";
  }
  out += DimStyle.Render("  q quit • c clear", colour) + "\n";
  return out;
}

}  // namespace norvane::ui
