"""The text prompt on a real terminal (tmux), driven through the test driver."""
import os
import re
import subprocess

import pytest

from conftest import DRIVER
from tmux_session import read_stty

TITLE = "Space name"
DESCRIPTION = "Lowercase alphanumeric with hyphens (e.g. my-space)"
RULE = "✗ must be lowercase alphanumeric with hyphens, starting with a letter"
COOKED = {"icanon", "echo", "isig", "icrnl", "iexten", "ixon"}


def open_form(term, stty_to=None, description=DESCRIPTION):
    term.run(DRIVER, "ask", TITLE, description, stty_to=stty_to)
    return term.wait_for("enter submit")


def field(screen):
    return re.findall(r"^> (.*)$", screen, re.M)


def test_invalid_name_shows_the_rule_until_fixed_then_submits(term, tmp_path):
    screen = open_form(term, stty_to=tmp_path / "stty")
    assert f"{TITLE}\n{DESCRIPTION}\n>" in screen and RULE not in screen
    term.type("my_späce")
    screen = term.wait_for(RULE)
    assert field(screen) == ["my_späce"]
    term.keys("Enter")  # blocked: the form stays open
    for _ in range(6):
        term.keys("BSpace")
    screen = term.wait_for(lambda s: field(s) == ["my"])
    assert RULE not in screen
    term.type("-space")
    term.wait_for(lambda s: field(s) == ["my-space"])
    assert not re.search(r"^EXIT=", term.screen(), re.M)
    term.keys("Enter")
    code, screen = term.wait_exit()
    assert code == 0
    assert f"{TITLE}\n> my-space\nvalue: my-space\nresult: ok\nEXIT=0" in screen
    assert DESCRIPTION not in screen and "enter submit" not in screen
    assert COOKED <= read_stty(tmp_path / "stty")


def test_enter_on_empty_field_shows_the_rule(term):
    open_form(term)
    term.keys("Enter")
    screen = term.wait_for(RULE)
    assert f"{TITLE}\n{DESCRIPTION}\n>\n{RULE}\nenter submit" in screen
    term.keys("C-c")
    assert term.wait_exit()[0] == 1


@pytest.mark.parametrize("key", ["C-c", "Escape"])
def test_abort_exits_1_and_restores_the_terminal(term, tmp_path, key):
    open_form(term, stty_to=tmp_path / "stty")
    term.type("half")
    term.wait_for(lambda s: field(s) == ["half"])
    term.keys(key)
    code, screen = term.wait_exit()
    assert code == 1
    assert "result: user aborted" in screen
    assert "value:" not in screen
    assert COOKED <= read_stty(tmp_path / "stty")


def test_resize_redraws_without_leftovers(term):
    long_description = "A description long enough to wrap once the window gets narrow: " + "x" * 30
    open_form(term, description=long_description)
    term.type("abc")
    term.wait_for(lambda s: field(s) == ["abc"])
    term.resize(40, 30)
    term.type("d")
    screen = term.wait_for(lambda s: field(s) == ["abcd"])
    assert screen.count(TITLE) == 1, screen
    assert screen.count("enter submit") == 1, screen
    term.resize(100, 30)
    term.type("e")
    screen = term.wait_for(lambda s: field(s) == ["abcde"])
    assert screen.count(TITLE) == 1, screen
    term.keys("Enter")
    assert term.wait_exit()[0] == 0


@pytest.mark.parametrize("wide", ["🚀", "✅", "界"])
def test_wide_characters_wrap_without_leftovers(term, wide):
    # The terminal gives each of these two columns: a frame that counted them
    # as one would miss the wrapped row when redrawing and leave old lines.
    term.resize(20, 30)
    open_form(term, description="d")
    for count in range(1, 13):
        term.type(wide)
        screen = term.wait_for(lambda s: s.replace("\n", "").count(wide) == count)
        assert screen.count(TITLE) == 1 and screen.count("enter submit") == 1, screen
    term.keys("BSpace")
    screen = term.wait_for(lambda s: s.replace("\n", "").count(wide) == 11)
    assert screen.count(TITLE) == 1 and screen.count("enter submit") == 1, screen
    term.keys("C-c")
    assert term.wait_exit()[0] == 1


def test_without_a_terminal_fails_at_once(tmp_path):
    with open(os.devnull) as stdin:
        r = subprocess.run([DRIVER, "ask", TITLE, DESCRIPTION], stdin=stdin, capture_output=True, text=True,
                           timeout=10)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "result: cannot prompt: standard input is not a terminal\n"


# ----------------------------------------------------------------- confirm and select

CONFIRM = "Ship it?"


def open_confirm(term, stty_to=None):
    term.run(DRIVER, "confirm", CONFIRM, "The last question.", stty_to=stty_to)
    return term.wait_for("y/n choose")


def highlighted(screen):
    return re.findall(r"\[ (\w+) \]", screen)


def test_confirm_starts_on_no(term):
    screen = open_confirm(term)
    assert highlighted(screen) == ["No"]
    assert f"{CONFIRM}\nThe last question.\n" in screen
    term.keys("Enter")
    code, screen = term.wait_exit()
    assert code == 0
    assert f"{CONFIRM}\n> No\nvalue: no\nresult: ok" in screen


@pytest.mark.parametrize("keys,answer", [
    (["y"], "yes"), (["n"], "no"), (["Y"], "yes"),
    (["Left", "Enter"], "yes"), (["Right", "Enter"], "yes"), (["Tab", "Enter"], "yes"),
    (["h", "Enter"], "yes"), (["l", "Enter"], "yes"), (["Left", "Right", "Enter"], "no"),
    (["Tab", "Tab", "Enter"], "no"), (["Left", "n"], "no"),
])
def test_confirm_keys(term, keys, answer):
    open_confirm(term)
    for i, key in enumerate(keys):
        term.keys(key)
        if key in ("Left", "Right", "Tab", "h", "l"):
            moves = sum(1 for k in keys[:i + 1] if k in ("Left", "Right", "Tab", "h", "l"))
            want = ["Yes"] if moves % 2 else ["No"]
            term.wait_for(lambda s, want=want: highlighted(s) == want)
    code, screen = term.wait_exit()
    assert code == 0
    assert f"value: {answer}\nresult: ok" in screen


@pytest.mark.parametrize("key", ["C-c", "Escape"])
def test_confirm_abort_exits_1_and_restores_the_terminal(term, tmp_path, key):
    open_confirm(term, stty_to=tmp_path / "stty")
    term.keys(key)
    code, screen = term.wait_exit()
    assert code == 1
    assert "result: user aborted" in screen
    assert COOKED <= read_stty(tmp_path / "stty")


def chosen(screen):
    return re.findall(r"^> (.*)$", screen, re.M)


@pytest.mark.parametrize("keys,index", [
    ([], 0), (["j"], 1), (["Down", "Down"], 2), (["Down", "k"], 0), (["j", "j", "Up"], 1),
    (["Up"], 0), (["j"] * 5, 2),
])
def test_select_keys(term, keys, index):
    labels = ["Bump patch  (1.2.4)", "Bump minor  (1.3.0)", "Cancel"]
    term.run(DRIVER, "select", "Pick one", *labels)
    screen = term.wait_for("enter choose")
    assert chosen(screen) == [labels[0]]
    for key in keys:
        term.keys(key)
    term.wait_for(lambda s: chosen(s) == [labels[index]])
    term.keys("Enter")
    code, screen = term.wait_exit()
    assert code == 0
    assert f"Pick one\n> {labels[index]}\nvalue: {index}\nresult: ok" in screen


@pytest.mark.parametrize("kind", [["confirm", "t", "d"], ["select", "t", "a", "b"]])
def test_confirm_and_select_without_a_terminal_fail_at_once(kind):
    with open(os.devnull) as stdin:
        r = subprocess.run([DRIVER, *kind], stdin=stdin, capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert r.stderr == "result: cannot prompt: standard input is not a terminal\n"
