#include "ui/form.h"

#include <unistd.h>

#include "sys/utf8.h"
#include "tui/program.h"
#include "ui/spinner.h"
#include "ui/style.h"

namespace norvane::ui {

namespace {

constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

TextInputModel NewTextInput(TextInputOptions options) {
  return TextInputModel{.options = std::move(options), .colour = ColourEnabled()};
}

tui::Cmd TextInputModel::Init() const { return {}; }

std::optional<std::string> TextInputModel::Problem() const {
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
    size_t from = sys::PrevRune(value, cursor);
    next.value.erase(from, cursor - from);
    next.cursor = from;
    next.touched = true;
  } else if (k == "delete" || k == "ctrl+d") {
    next.value.erase(cursor, sys::NextRune(value, cursor) - cursor);
    next.touched = true;
  } else if (k == "ctrl+u") {
    next.value.erase(0, cursor);
    next.cursor = 0;
    next.touched = true;
  } else if (k == "ctrl+k") {
    next.value.erase(cursor);
    next.touched = true;
  } else if (k == "left" || k == "ctrl+b") {
    next.cursor = sys::PrevRune(value, cursor);
  } else if (k == "right" || k == "ctrl+f") {
    next.cursor = sys::NextRune(value, cursor);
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
    size_t first = sys::NextRune(options.placeholder, 0);
    if (colour) {
      out += std::string(kReverse) + options.placeholder.substr(0, first) + std::string(kReset);
      out += DimStyle.Render(options.placeholder.substr(first), colour);
    } else {
      out += "█" + options.placeholder;
    }
  } else if (colour) {
    size_t end = sys::NextRune(value, cursor);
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

sys::Result<std::string> AskText(const TextInputOptions& options) {
  if (!isTerminal(STDIN_FILENO)) return sys::Fail("cannot prompt: standard input is not a terminal");
  tui::Program program;
  sys::Result<TextInputModel> final_model = program.Run(NewTextInput(options));
  if (!final_model) return sys::Unexpected(final_model.error());
  if (!final_model->submitted) return sys::Fail("user aborted");
  return final_model->value;
}

}  // namespace norvane::ui
