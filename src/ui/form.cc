#include "ui/form.h"

#include "base/utf8.h"
#include "sys/terminal.h"
#include "tui/program.h"
#include "ui/spinner.h"
#include "ui/style.h"

namespace norvane::ui {

namespace {

// Terminal escape sequences: the first swaps foreground and background, the second turns all
// styling off again.
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kReset = "\x1b[0m";

// The form's error when `in` is no terminal to ask on, or nullopt.
std::optional<base::Error> NoTerminal(const Output& out, const Input& in, const std::string& message) {
  if (in.terminal && in.fd >= 0 && out.fd >= 0) return std::nullopt;
  return base::Error(message.empty() ? std::string(kNoTerminal) : message);
}

// Runs a form model, in `out`'s colours, on the terminal of `out` and `in`;
// the final model or the runtime's error.
template <typename M>
base::Result<M> RunForm(const Output& out, const Input& in, M model) {
  model.colour = out.colour;
  tui::Program program({.input_fd = in.fd, .output_fd = out.fd});
  return program.Run(std::move(model));
}

}  // namespace

TextInputModel NewTextInput(TextInputOptions options) {
  return TextInputModel{.options = std::move(options), .colour = ColourEnabled()};
}

tui::Cmd TextInputModel::Init() const { return {}; }

std::optional<std::string> TextInputModel::Problem() const {
  // A form without a check accepts any text, the empty one included.
  if (!options.check) return std::nullopt;
  return options.check(value);
}

std::pair<TextInputModel, tui::Cmd> TextInputModel::Update(const tui::Msg& msg) const {
  TextInputModel next = *this;
  const auto* key = msg.As<tui::KeyMsg>();
  if (key == nullptr || submitted || aborted) return {std::move(next), {}};
  const std::string& k = key->name;

  if (k == "ctrl+c" || k == "esc") {
    next.aborted = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if (k == "enter") {
    next.touched = true;
    if (Problem()) return {std::move(next), {}};
    next.submitted = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if (k == "backspace" || k == "ctrl+h") {
    size_t from = base::PrevRune(value, cursor);
    next.value.erase(from, cursor - from);
    next.cursor = from;
    next.touched = true;
  } else if (k == "delete" || k == "ctrl+d") {
    next.value.erase(cursor, base::NextRune(value, cursor) - cursor);
    next.touched = true;
  } else if (k == "ctrl+u") {
    next.value.erase(0, cursor);
    next.cursor = 0;
    next.touched = true;
  } else if (k == "ctrl+k") {
    next.value.erase(cursor);
    next.touched = true;
  } else if (k == "left" || k == "ctrl+b") {
    next.cursor = base::PrevRune(value, cursor);
  } else if (k == "right" || k == "ctrl+f") {
    next.cursor = base::NextRune(value, cursor);
  } else if (k == "home" || k == "ctrl+a") {
    next.cursor = 0;
  } else if (k == "end" || k == "ctrl+e") {
    next.cursor = value.size();
  } else if (!key->text.empty()) {
    next.value.insert(cursor, key->text);
    next.cursor = cursor + key->text.size();
    next.touched = true;
  }
  return {std::move(next), {}};
}

std::string TextInputModel::View() const {
  std::string out = AccentStyle.Render(options.title, colour) + "\n";
  if (submitted || aborted) return out + "> " + value + "\n";

  if (!options.description.empty()) out += DimStyle.Render(options.description, colour) + "\n";
  out += "> ";
  if (value.empty() && !options.placeholder.empty()) {
    size_t first = base::NextRune(options.placeholder, 0);
    if (colour) {
      out += std::string(kReverse) + options.placeholder.substr(0, first) + std::string(kReset);
      out += DimStyle.Render(options.placeholder.substr(first), colour);
    } else {
      out += "█" + options.placeholder;
    }
  } else if (colour) {
    size_t end = base::NextRune(value, cursor);
    std::string under = cursor < value.size() ? value.substr(cursor, end - cursor) : " ";
    out += value.substr(0, cursor) + std::string(kReverse) + under + std::string(kReset) + value.substr(end);
  } else {
    out += value.substr(0, cursor) + "█" + value.substr(cursor);
  }
  out += "\n";
  if (touched) {
    if (std::optional<std::string> problem = Problem()) out += ErrorStyle.Render("✗ " + *problem, colour) + "\n";
  }
  out += DimStyle.Render("enter submit • esc cancel", colour) + "\n";
  return out;
}

base::Result<std::string> AskText(const Output& out, const Input& in, const TextInputOptions& options) {
  if (auto err = NoTerminal(out, in, options.no_terminal)) return base::Unexpected(*err);
  base::Result<TextInputModel> final_model = RunForm(out, in, NewTextInput(options));
  if (!final_model) return base::Unexpected(final_model.error());
  if (!final_model->submitted) return base::Fail(std::string(kAborted));
  return final_model->value;
}

ConfirmModel NewConfirm(ConfirmOptions options) {
  return ConfirmModel{.options = std::move(options), .colour = ColourEnabled()};
}

tui::Cmd ConfirmModel::Init() const { return {}; }

std::pair<ConfirmModel, tui::Cmd> ConfirmModel::Update(const tui::Msg& msg) const {
  ConfirmModel next = *this;
  const auto* key = msg.As<tui::KeyMsg>();
  if (key == nullptr || answered || aborted) return {std::move(next), {}};
  const std::string& k = key->name;
  if (k == "ctrl+c" || k == "esc") {
    next.aborted = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if (k == "y" || k == "Y" || k == "n" || k == "N") {
    // Moves the highlight as well, because View and AskConfirm both read the answer from `yes`.
    next.yes = k == "y" || k == "Y";
    next.answered = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if (k == "enter") {
    // Takes the highlighted answer as it is; on a fresh form that is the negative one.
    next.answered = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  // Two answers side by side: every move lands on the other one.
  if (k == "left" || k == "right" || k == "h" || k == "l" || k == "tab" || k == "shift+tab") next.yes = !yes;
  return {std::move(next), {}};
}

std::string ConfirmModel::View() const {
  std::string out = AccentStyle.Render(options.title, colour) + "\n";
  if (answered || aborted) {
    if (answered) out += "> " + (yes ? options.affirmative : options.negative) + "\n";
    return out;
  }
  if (!options.description.empty()) out += DimStyle.Render(options.description, colour) + "\n";
  auto button = [&](const std::string& label, bool on) {
    // Both forms have the same width, "  Yes  " and "[ Yes ]" being 7 columns each, so moving the
    // highlight does not shift the line.
    if (!on) return "  " + label + "  ";
    std::string text = "[ " + label + " ]";
    return colour ? std::string(kReverse) + text + std::string(kReset) : text;
  };
  out += button(options.affirmative, yes) + "  " + button(options.negative, !yes) + "\n";
  out += DimStyle.Render("y/n choose • ←/→ move • enter submit • esc cancel", colour) + "\n";
  return out;
}

base::Result<bool> AskConfirm(const Output& out, const Input& in, const ConfirmOptions& options) {
  if (auto err = NoTerminal(out, in, options.no_terminal)) return base::Unexpected(*err);
  base::Result<ConfirmModel> final_model = RunForm(out, in, NewConfirm(options));
  if (!final_model) return base::Unexpected(final_model.error());
  if (!final_model->answered) return base::Fail(std::string(kAborted));
  return final_model->yes;
}

SelectModel NewSelect(SelectOptions options) {
  return SelectModel{.options = std::move(options), .colour = ColourEnabled()};
}

tui::Cmd SelectModel::Init() const { return {}; }

std::pair<SelectModel, tui::Cmd> SelectModel::Update(const tui::Msg& msg) const {
  SelectModel next = *this;
  const auto* key = msg.As<tui::KeyMsg>();
  if (key == nullptr || chosen || aborted) return {std::move(next), {}};
  const std::string& k = key->name;
  if (k == "ctrl+c" || k == "esc") {
    next.aborted = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  // Enter does nothing on an empty list, so `chosen` implies that `cursor` names an existing
  // option. View and AskSelect index by it without a further test.
  if (k == "enter" && !options.options.empty()) {
    next.chosen = true;
    return {std::move(next), tui::Cmd::Quit()};
  }
  if ((k == "up" || k == "k" || k == "ctrl+p") && cursor > 0) next.cursor = cursor - 1;
  // Written as cursor + 1 because size() - 1 would wrap round to a huge number for an empty list.
  // The cursor stops at either end.
  if ((k == "down" || k == "j" || k == "ctrl+n") && cursor + 1 < options.options.size()) next.cursor = cursor + 1;
  return {std::move(next), {}};
}

std::string SelectModel::View() const {
  std::string out = AccentStyle.Render(options.title, colour) + "\n";
  if (chosen) return out + "> " + options.options[cursor].label + "\n";
  if (aborted) return out;
  for (size_t i = 0; i < options.options.size(); ++i) {
    const std::string& label = options.options[i].label;
    out += i == cursor ? AccentStyle.Render("> " + label, colour) : "  " + label;
    out += "\n";
  }
  out += DimStyle.Render("↑/↓ move • enter choose • esc cancel", colour) + "\n";
  return out;
}

base::Result<std::string> AskSelect(const Output& out, const Input& in, const SelectOptions& options) {
  if (auto err = NoTerminal(out, in, options.no_terminal)) return base::Unexpected(*err);
  if (options.options.empty()) return base::Fail("nothing to choose from");
  base::Result<SelectModel> final_model = RunForm(out, in, NewSelect(options));
  if (!final_model) return base::Unexpected(final_model.error());
  if (!final_model->chosen) return base::Fail(std::string(kAborted));
  return final_model->options.options[final_model->cursor].value;
}

}  // namespace norvane::ui
