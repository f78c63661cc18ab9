#include "ui/spinner.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "sys/env.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "sys/terminal.h"
#include "tui/program.h"
#include "ui/style.h"

namespace norvane::ui {

namespace {

// The spinner program on screen, if any: RunChild prints through it.
std::atomic<tui::Program*> active_program{nullptr};

// Prints complete lines through the program, or straight to `out` once it
// has ended.
void PrintLines(tui::Program* program, const Output& out, std::string text) {
  if (!program->Print(text)) out.Print(text);
}

}  // namespace

bool CanAnimate(const Output& out, const Input& in) {
  const bool dumb = sys::EnvValue("TERM") == "dumb";
  return !dumb && !PlainForced() && in.terminal && out.terminal && in.fd >= 0 && out.fd >= 0;
}

sys::Finished RunChild(const Output& out, sys::Process child) {
  tui::Program* program = active_program.load();
  if (program == nullptr) return child.Run();

  // The child writes into a pipe now; tools that colour only on a terminal
  // are told to colour anyway when the tool itself does.
  if (out.colour) child.Env("FORCE_COLOR=1");
  auto started = child.Stdout(sys::Stream::kCapture).Stderr(sys::Stream::kStdout).Start();
  if (!started) return sys::Finished{.status = base::Unexpected(started.error())};
  return started->Wait([program, &out](std::string_view lines) { PrintLines(program, out, std::string(lines)); });
}

tui::Cmd Spinner::Tick() const { return tui::Cmd::Tick(interval, SpinnerTickMsg{}); }

std::string Spinner::View(bool colour) const { return style.Render(frames[frame % frames.size()], colour); }

SpinnerModel NewSpinner(std::string title, Action action) {
  return SpinnerModel{
      .spinner = Spinner{.frames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "},
                         .interval = std::chrono::milliseconds(100),
                         .style = SpinnerStyle},
      .title = std::move(title),
      .action = std::move(action),
      .colour = ColourEnabled(),
  };
}

tui::Cmd SpinnerModel::Init() const {
  Action run = action;
  tui::Cmd act = tui::Cmd::Run([run](std::stop_token) -> tui::Msg {
    // An exception must not escape a background thread: it would end the
    // process with the terminal still in raw mode.
    try {
      base::Status result = run();
      if (!result) return SpinnerDoneMsg{result.error()};
      return SpinnerDoneMsg{};
    } catch (const std::exception& e) {
      return SpinnerDoneMsg{base::Error(e.what())};
    } catch (...) {
      return SpinnerDoneMsg{base::Error("unknown error")};
    }
  });
  return tui::Cmd::Batch({spinner.Tick(), std::move(act)});
}

std::pair<SpinnerModel, tui::Cmd> SpinnerModel::Update(const tui::Msg& msg) const {
  SpinnerModel next = *this;
  if (const auto* key = msg.As<tui::KeyMsg>()) {
    // In raw mode ctrl+\ is a key too, not the terminal's quit signal.
    if (done || (key->name != "ctrl+c" && key->name != "q" && key->name != "ctrl+\\")) return {std::move(next), {}};
    next.interrupted = true;
    return {std::move(next), tui::Cmd::Run([](std::stop_token) {
              sys::InterruptChildren(sys::kInterruptSignal);
              return tui::Msg{};
            })};
  }
  if (const auto* result = msg.As<SpinnerDoneMsg>()) {
    next.done = true;
    // An action that finished despite the interruption did its whole work:
    // calling that a failure would be as false as the opposite.
    next.err = interrupted && result->Err ? std::optional<base::Error>(base::Error("interrupted")) : result->Err;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if (msg.As<SpinnerTickMsg>() != nullptr) {
    if (done) return {std::move(next), {}};
    next.spinner.frame = (spinner.frame + 1) % spinner.frames.size();
    return {std::move(next), next.spinner.Tick()};
  }
  return {std::move(next), {}};
}

std::string SpinnerModel::View() const {
  if (!done) {
    std::string line = spinner.View(colour) + " " + title;
    if (interrupted) line += " — interrupting…";
    return line + "\n";
  }
  if (err) return ErrorStyle.Render("✗ " + title + " — failed: " + err->message(), colour) + "\n";
  return SuccessStyle.Render("✓ " + title, colour) + "\n";
}

base::Status RunWithSpinner(const Output& out, const Input& in, const std::string& title, const Action& action) {
  if (!CanAnimate(out, in)) {
    out.Info(title);
    base::Status result = action();
    if (!result) {
      // The caller reports the error itself: the failure line is shown, as
      // on a terminal, but does not stand for the run's error.
      Output shown = out;
      shown.log = nullptr;
      shown.Error(title + " — failed: " + result.error().message());
      return result;
    }
    out.Success(title);
    return {};
  }
  tui::Program program({.input_fd = in.fd, .output_fd = out.fd});
  active_program.store(&program);
  SpinnerModel model = NewSpinner(title, action);
  model.colour = out.colour;
  base::Result<SpinnerModel> final_model = program.Run(std::move(model));
  active_program.store(nullptr);
  if (!final_model) return base::Unexpected(final_model.error());
  if (final_model->err) return base::Unexpected(*final_model->err);
  return {};
}

}  // namespace norvane::ui
