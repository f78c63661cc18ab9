#include "ui/form.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_platform.h"

namespace norvane::ui {
namespace {

// Shared by the form's check and by the test that looks for it after enter, so those two cannot
// drift apart; another test spells the sentence out in its expected view.
const char kRule[] = "must be lowercase alphanumeric with hyphens, starting with a letter";

// Builds a fresh form whose check has three outcomes worth testing: "" and "1x" fail on the first
// character, "my_" fails on the underscore, and "my-s" passes. Colour is turned off so that views
// compare as plain text without escape sequences.
TextInputModel NameForm(std::string placeholder = "") {
  TextInputModel m = NewTextInput({
      .title = "Space name",
      .description = "Lowercase alphanumeric with hyphens (e.g. my-space)",
      .placeholder = std::move(placeholder),
      .check = [](const std::string& text) -> std::optional<std::string> {
        // The empty test must come first, since it keeps text[0] from being judged on empty input.
        // A trailing hyphen passes, because only the first character has a stricter rule.
        bool ok = !text.empty() && text[0] >= 'a' && text[0] <= 'z' &&
                  text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
        if (ok) return std::nullopt;
        return std::string(kRule);
      },
  });
  m.colour = false;
  return m;
}

tui::KeyMsg Key(std::string name) {
  // The name "space" is five letters long, so the length rule below would give it no text to
  // insert.
  if (name == "space") return tui::KeyMsg{name, " "};
  // A one-byte name or one that starts with a non-ASCII byte is typed text; longer ASCII names
  // such as "left" or "ctrl+u" carry none. The cast matters where char is signed: the first byte
  // of "é" would be negative there and never reach 0x80.
  bool printable = name.size() == 1 || static_cast<unsigned char>(name[0]) >= 0x80;
  return tui::KeyMsg{name, printable ? name : ""};
}

// Feeds keys; returns the model and the last command.
std::pair<TextInputModel, tui::Cmd> Feed(TextInputModel m, const std::vector<std::string>& keys) {
  // Overwritten by each key, so a quit from an earlier key is lost if more keys follow. Put the
  // key whose command is under test last.
  tui::Cmd cmd;
  for (const std::string& k : keys) std::tie(m, cmd) = m.Update(Key(k));
  return {m, cmd};
}

// The cursor is a byte offset, though movement and deletion go by whole characters. In the "home",
// "delete" case "aéc" loses its "a", and after "end" and "d" the cursor is 4: two bytes for "é",
// one each for "c" and "d".
TEST(TextInput, EditsTextAtTheCursor) {
  struct Case {
    std::vector<std::string> keys;
    std::string value;
    size_t cursor;
  } cases[] = {
      {{"m", "y", "-", "x"}, "my-x", 4},
      {{"a", "é", "backspace"}, "a", 1},  // one whole two-byte character
      {{"日", "本", "backspace", "backspace", "backspace"}, "", 0},
      {{"a", "b", "c", "left", "left", "x"}, "axbc", 2},
      {{"a", "é", "c", "left", "left", "backspace"}, "éc", 0},
      {{"a", "é", "c", "home", "delete", "end", "d"}, "écd", 4},
      {{"a", "b", "left", "ctrl+u"}, "b", 0},
      {{"a", "b", "left", "ctrl+k"}, "a", 1},
      {{"a", "right", "right", "space"}, "a ", 2},
      {{"a", "up", "tab", "ctrl+x", "alt+b"}, "a", 1},
  };
  for (const Case& c : cases) {
    auto [m, cmd] = Feed(NameForm(), c.keys);
    EXPECT_EQ(m.value, c.value) << testing::PrintToString(c.keys);
    EXPECT_EQ(m.cursor, c.cursor) << testing::PrintToString(c.keys);
    EXPECT_TRUE(cmd.IsNone());
  }
}

TEST(TextInput, ViewShowsTheCheckMessageWhileInvalid) {
  TextInputModel m = NameForm();
  // Empty text already fails the check, yet an untouched form shows no message.
  EXPECT_EQ(m.View(),
            "Space name\n"
            "Lowercase alphanumeric with hyphens (e.g. my-space)\n"
            "> █\n"
            "enter submit • esc cancel\n");
  std::tie(m, std::ignore) = Feed(m, {"m", "y", "_"});
  EXPECT_EQ(m.View(),
            "Space name\n"
            "Lowercase alphanumeric with hyphens (e.g. my-space)\n"
            "> my_█\n"
            "✗ must be lowercase alphanumeric with hyphens, starting with a letter\n"
            "enter submit • esc cancel\n");
  // Removing the underscore makes the text valid, so the message goes. Moving left puts the block
  // between "m" and "y" without hiding either.
  std::tie(m, std::ignore) = Feed(m, {"backspace", "left"});
  EXPECT_EQ(m.View(),
            "Space name\n"
            "Lowercase alphanumeric with hyphens (e.g. my-space)\n"
            "> m█y\n"
            "enter submit • esc cancel\n");
}

TEST(TextInput, ViewInColourAndWithPlaceholder) {
  TextInputModel m = NameForm("my-space");
  EXPECT_EQ(m.View(),
            "Space name\n"
            "Lowercase alphanumeric with hyphens (e.g. my-space)\n"
            "> █my-space\n"
            "enter submit • esc cancel\n");
  m.colour = true;
  std::string view = m.View();
  EXPECT_NE(view.find("\x1b[1;38;2;124;58;237mSpace name\x1b[0m\n"), std::string::npos) << view;
  // In colour the cursor is reverse video over the placeholder's first letter, not a block before
  // it. The "m" after 128 ends the escape sequence, so the grey part is "y-space" and the letter
  // is not drawn twice.
  EXPECT_NE(view.find("> \x1b[7mm\x1b[0m\x1b[38;2;107;114;128my-space\x1b[0m\n"), std::string::npos) << view;
  std::tie(m, std::ignore) = Feed(m, {"A"});
  // At the end of the text there is no letter to reverse, so a blank stands in for the cursor.
  EXPECT_NE(m.View().find("> A\x1b[7m \x1b[0m\n\x1b[1;38;2;239;68;68m✗ must be"), std::string::npos) << m.View();
}

TEST(TextInput, EnterSubmitsOnlyValidText) {
  // Empty and invalid text: enter shows the message and keeps the form open.
  for (const std::vector<std::string>& keys : {std::vector<std::string>{}, std::vector<std::string>{"1", "x"}}) {
    auto [m, cmd] = Feed(NameForm(), keys);
    // With no text this enter is what brings the message up; with "1x" it is already showing, and
    // the point is that the form stays open.
    std::tie(m, cmd) = m.Update(Key("enter"));
    EXPECT_TRUE(cmd.IsNone());
    EXPECT_FALSE(m.submitted);
    EXPECT_NE(m.View().find(std::string("✗ ") + kRule), std::string::npos);
  }
  auto [m, cmd] = Feed(NameForm(), {"1", "backspace", "m", "y", "-", "s", "enter"});
  EXPECT_TRUE(cmd.IsQuit());
  EXPECT_TRUE(m.submitted);
  EXPECT_EQ(m.value, "my-s");
  // Once submitted, the view shrinks to title and answer, without description, cursor or key help.
  EXPECT_EQ(m.View(), "Space name\n> my-s\n");
  // Keys after the end change nothing.
  EXPECT_EQ(m.Update(Key("x")).first.value, "my-s");
}

TEST(TextInput, EscAndCtrlCAbort) {
  for (std::string key : {"esc", "ctrl+c"}) {
    auto [m, cmd] = Feed(NameForm(), {"a", "b", key});
    EXPECT_TRUE(cmd.IsQuit());
    EXPECT_TRUE(m.aborted);
    EXPECT_FALSE(m.submitted);
    // An abort keeps the typed text on screen; only the flags show that it was not submitted.
    EXPECT_EQ(m.View(), "Space name\n> ab\n");
  }
}

TEST(TextInput, ResizeChangesNothing) {
  auto [m, cmd] = Feed(NameForm(), {"a"});
  auto [next, next_cmd] = m.Update(tui::WindowSizeMsg{20, 5});
  EXPECT_TRUE(next_cmd.IsNone());
  EXPECT_EQ(next.View(), m.View());
}

TEST(AskText, FailsAtOnceWithoutATerminal) {
  base::Result<std::string> r = base::Fail("not asked");
  {
    test::StdinFromNullDevice null;
    ASSERT_TRUE(null.ok());
    r = AskText(ProcessStdout(), ProcessStdin(), {.title = "Space name"});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot prompt: standard input is not a terminal");
}

}  // namespace
}  // namespace norvane::ui

namespace norvane::ui {
namespace {

ConfirmModel Question() {
  ConfirmModel m = NewConfirm({.title = "Publish this space?",
                               .description = "Source code will be uploaded and built on the server.",
                               .affirmative = "Yes, publish",
                               .negative = "Cancel"});
  m.colour = false;
  return m;
}

// With two answers, each move key flips the highlight whatever its direction: "right" from the
// starting no gives yes, and three tabs in either direction also end on yes. "y" and "n" answer at
// once and override the highlight, as "left" then "n" shows.
TEST(Confirm, KeysChooseOrMoveTheHighlight) {
  struct Case {
    std::vector<std::string> keys;
    bool quits;
    bool yes;
  } cases[] = {
      {{"enter"}, true, false},  // starts on no
      {{"y"}, true, true},
      {{"Y"}, true, true},
      {{"n"}, true, false},
      {{"left", "enter"}, true, true},
      {{"right", "enter"}, true, true},
      {{"h"}, false, true},
      {{"l", "l"}, false, false},
      {{"tab", "shift+tab", "tab"}, false, true},
      {{"left", "n"}, true, false},
      {{"up", "down", "x", "space"}, false, false},
  };
  for (const Case& c : cases) {
    ConfirmModel m = Question();
    tui::Cmd cmd;
    for (const std::string& k : c.keys) std::tie(m, cmd) = m.Update(Key(k));
    EXPECT_EQ(cmd.IsQuit(), c.quits) << testing::PrintToString(c.keys);
    EXPECT_EQ(m.answered, c.quits) << testing::PrintToString(c.keys);
    // Before an answer, yes holds just the highlight, so it means a decision only together with
    // answered.
    EXPECT_EQ(m.yes, c.yes) << testing::PrintToString(c.keys);
  }
}

TEST(Confirm, ViewShowsBothAnswersThenTheChoice) {
  ConfirmModel m = Question();
  EXPECT_EQ(m.View(),
            "Publish this space?\n"
            "Source code will be uploaded and built on the server.\n"
            "  Yes, publish    [ Cancel ]\n"
            "y/n choose • ←/→ move • enter submit • esc cancel\n");
  std::tie(m, std::ignore) = m.Update(Key("left"));
  // The brackets take the place of two spaces on either side of a label, so the line stays 28
  // columns wide and the labels do not shift when the highlight moves.
  EXPECT_EQ(m.View(),
            "Publish this space?\n"
            "Source code will be uploaded and built on the server.\n"
            "[ Yes, publish ]    Cancel  \n"
            "y/n choose • ←/→ move • enter submit • esc cancel\n");
  std::tie(m, std::ignore) = m.Update(Key("enter"));
  EXPECT_EQ(m.View(), "Publish this space?\n> Yes, publish\n");
  // Keys after the end change nothing.
  EXPECT_TRUE(m.Update(Key("n")).first.yes);
}

TEST(Confirm, EscAndCtrlCAbort) {
  for (std::string key : {"esc", "ctrl+c"}) {
    auto [m, cmd] = Question().Update(Key(key));
    EXPECT_TRUE(cmd.IsQuit());
    EXPECT_TRUE(m.aborted);
    EXPECT_FALSE(m.answered);
    // No choice line appears here, so an abort cannot be read as choosing Cancel.
    EXPECT_EQ(m.View(), "Publish this space?\n");
  }
}

SelectModel Menu() {
  SelectModel m = NewSelect({.title = "Version 1.2.3 exists. What do you want to do?",
                             .options = {{"Bump patch  (1.2.4)", "patch"},
                                         {"Bump minor  (1.3.0)", "minor"},
                                         {"Cancel", "cancel"}}});
  m.colour = false;
  return m;
}

// Unlike the confirm form, the list does not wrap: a fourth move down from the top still leaves
// the cursor at index 2.
TEST(Select, KeysMoveTheCursorWithinTheList) {
  struct Case {
    std::vector<std::string> keys;
    size_t cursor;
  } cases[] = {
      {{}, 0},
      {{"down"}, 1},
      {{"j", "j"}, 2},
      {{"j", "j", "j", "down"}, 2},  // stops at the last
      {{"up"}, 0},                   // and at the first
      {{"j", "k"}, 0},
      {{"down", "down", "up"}, 1},
      {{"x", "left", "tab"}, 0},
  };
  for (const Case& c : cases) {
    SelectModel m = Menu();
    tui::Cmd cmd;
    for (const std::string& k : c.keys) std::tie(m, cmd) = m.Update(Key(k));
    EXPECT_EQ(m.cursor, c.cursor) << testing::PrintToString(c.keys);
    EXPECT_TRUE(cmd.IsNone());
  }
}

TEST(Select, EnterChoosesAndViewShowsTheChoice) {
  SelectModel m = Menu();
  EXPECT_EQ(m.View(),
            "Version 1.2.3 exists. What do you want to do?\n"
            "> Bump patch  (1.2.4)\n"
            "  Bump minor  (1.3.0)\n"
            "  Cancel\n"
            "↑/↓ move • enter choose • esc cancel\n");
  std::tie(m, std::ignore) = m.Update(Key("j"));
  auto [done, cmd] = m.Update(Key("enter"));
  EXPECT_TRUE(cmd.IsQuit());
  EXPECT_TRUE(done.chosen);
  // The cursor is a zero-based index into the option list, so one "j" selects the second entry.
  // Its value is what callers compare, while the view prints its label.
  EXPECT_EQ(done.options.options[done.cursor].value, "minor");
  EXPECT_EQ(done.View(), "Version 1.2.3 exists. What do you want to do?\n> Bump minor  (1.3.0)\n");
  for (std::string key : {"esc", "ctrl+c"}) {
    auto [aborted, quit] = Menu().Update(Key(key));
    EXPECT_TRUE(quit.IsQuit());
    EXPECT_TRUE(aborted.aborted);
  }
}

TEST(Forms, FailAtOnceWithoutATerminalWithTheirOwnMessage) {
  test::StdinFromNullDevice null;
  ASSERT_TRUE(null.ok());
  const Output out = ProcessStdout();
  const Input in = ProcessStdin();
  base::Result<bool> plain = AskConfirm(out, in, {.title = "Sure?"});
  base::Result<bool> yes = AskConfirm(out, in, {.title = "Sure?", .no_terminal = "pass --yes"});
  base::Result<std::string> pick =
      AskSelect(out, in, {.title = "Pick", .options = {{"a", "a"}}, .no_terminal = "pass --pick"});
  base::Result<std::string> text = AskText(out, in, {.title = "Name", .no_terminal = "pass --name"});
  ASSERT_FALSE(plain || yes || pick || text);
  EXPECT_EQ(plain.error().message(), "cannot prompt: standard input is not a terminal");
  EXPECT_EQ(yes.error().message(), "pass --yes");
  EXPECT_EQ(pick.error().message(), "pass --pick");
  EXPECT_EQ(text.error().message(), "pass --name");
}

TEST(Forms, AskOnlyOnStreamsWithATerminalDescriptor) {
  // Streams that say they are terminals but have no descriptor (a test's
  // context) are not asked on, and nothing is drawn on them.
  std::istringstream typed("y\n");
  std::ostringstream drawn;
  const Output out{.stream = drawn, .terminal = true};
  struct Case {
    std::string name;
    Input in;
  } cases[] = {
      {"no descriptor", Input{.stream = typed, .terminal = true}},
      {"no terminal", Input{.stream = typed, .terminal = false, .fd = 0}},
  };
  for (const Case& c : cases) {
    base::Result<bool> yes = AskConfirm(out, c.in, {.title = "Sure?"});
    ASSERT_FALSE(yes) << c.name;
    EXPECT_EQ(yes.error().message(), "cannot prompt: standard input is not a terminal") << c.name;
  }
  EXPECT_EQ(drawn.str(), "");
  EXPECT_EQ(typed.tellg(), 0);
}

}  // namespace
}  // namespace norvane::ui
