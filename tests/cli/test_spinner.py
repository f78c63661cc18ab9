"""The spinner runner on a real terminal (tmux) and with standard input from a file."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BIN, DRIVER
from tmux_session import pids_running, read_stty

FRAMES = "⣾⣽⣻⢿⡿⣟⣯⣷"
SPINNER_LINE = re.compile(rf"^([{FRAMES}])  Building space\.\.\.$", re.M)
COOKED = {"icanon", "echo", "isig", "icrnl", "iexten", "ixon"}


def output_after_command(screen):
    """The lines the program printed: between its command line and EXIT=."""
    lines = screen.split("\n")
    start = max(i for i, line in enumerate(lines) if re.search(r"echo EXIT=\$(\?|code'?)$", line))
    end = next(i for i, line in enumerate(lines) if line.startswith("EXIT="))
    return lines[start + 1:end]


def test_animates_then_success_line_replaces_spinner(term):
    term.run(DRIVER, "spinner", "Building space...", "ok", "1500")
    first = SPINNER_LINE.search(term.wait_for(lambda s: SPINNER_LINE.search(s))).group(1)
    time.sleep(0.35)
    second = SPINNER_LINE.search(term.screen())
    assert second and second.group(1) != first, "the frame changes while the action runs"
    code, screen = term.wait_exit()
    assert code == 0
    assert output_after_command(screen) == ["✓ Building space...", "result: ok"]
    assert not any(ch in screen for ch in FRAMES)


@pytest.mark.parametrize("mode,args,final,code", [
    ("fail", ["600", "vite exited with status 1"],
     "✗ Building space... — failed: vite exited with status 1", 1),
    ("ok", ["0"], "✓ Building space...", 0),  # done before the first redraw
])
def test_final_line(term, mode, args, final, code):
    term.run(DRIVER, "spinner", "Building space...", mode, *args)
    got, screen = term.wait_exit()
    assert got == code
    assert output_after_command(screen)[0] == final


def test_child_output_goes_above_the_spinner_line(term):
    term.run(DRIVER, "spinner", "Building space...", "print", "6")
    term.wait_for("child line 2")
    assert SPINNER_LINE.search(term.screen()), "the spinner keeps running below the child's lines"
    code, screen = term.wait_exit()
    assert code == 0
    assert output_after_command(screen) == [f"child line {i}" for i in range(1, 7)] + [
        "no line end", "✓ Building space...", "result: ok"]
    assert not any(ch in screen for ch in FRAMES), "no spinner frame is left behind"


def test_final_lines_in_colour(term):
    term.run(DRIVER, "spinner", "Building space...", "fail", "100", "boom")
    term.wait_exit()
    coloured = term.screen(escapes=True)
    assert "\x1b[1m\x1b[38;2;239;68;68m✗ Building space... — failed: boom" in coloured


def test_other_keys_and_resizes_change_nothing(term):
    term.run(DRIVER, "spinner", "Building space...", "ok", "2500")
    term.wait_for(lambda s: SPINNER_LINE.search(s))
    for keys in (["x"], ["Enter"], ["Escape"], ["Q"], ["Up"], ["C-d"], ["Space"]):
        term.keys(*keys)
    term.resize(60, 20)
    time.sleep(0.3)
    screen = term.screen()
    assert SPINNER_LINE.search(screen), screen
    assert "interrupting" not in screen
    term.resize(100, 30)
    code, screen = term.wait_exit()
    assert code == 0
    assert output_after_command(screen) == ["✓ Building space...", "result: ok"]


def wait_running(pattern, timeout=10.0):
    """Waits until a process whose command line is `pattern` runs."""
    deadline = time.monotonic() + timeout
    while not pids_running(pattern):
        assert time.monotonic() < deadline, f"{pattern!r} never started"
        time.sleep(0.05)


INTERRUPT_KEYS = ["C-c", "q", "C-\\"]  # ctrl+\ is a key too in raw mode


@pytest.mark.parametrize("key", INTERRUPT_KEYS)
def test_interrupt_ends_the_child_and_fails(term, tmp_path, key):
    # A sleep of our own to look for afterwards, one per case: the spinner
    # draws before the action has started it.
    duration = f"{41 + INTERRUPT_KEYS.index(key)}.{os.getpid() % 1000:03d}"
    term.run(DRIVER, "spinner", "Building space...", "child", duration, stty_to=tmp_path / "stty")
    term.wait_for(lambda s: SPINNER_LINE.search(s))
    wait_running(f"sleep {duration}")
    term.keys(key)
    code, screen = term.wait_exit(timeout=5)
    flags = read_stty(tmp_path / "stty")
    assert code == 1
    assert output_after_command(screen) == ["✗ Building space... — failed: interrupted", "result: interrupted"]
    assert not pids_running(f"sleep {duration}"), "the child was ended"
    assert COOKED <= flags, flags


@pytest.mark.parametrize("mode,final,code", [
    ("fail", ["✗ Building space... — failed: interrupted", "result: interrupted"], 1),
    # An action that finished all the same has done its work: no failure.
    ("ok", ["✓ Building space...", "result: ok"], 0),
])
def test_interrupt_waits_for_an_action_that_keeps_running(term, mode, final, code):
    # No child to signal: the runner waits for the action and reports its end.
    term.run(DRIVER, "spinner", "Building space...", mode, "1500", "boom")
    term.wait_for(lambda s: SPINNER_LINE.search(s))
    term.keys("C-c")
    screen = term.wait_for("interrupting…", timeout=1)
    assert re.search(rf"^[{FRAMES}]  Building space\.\.\. — interrupting…$", screen, re.M)
    assert not re.search(r"^EXIT=", screen, re.M)
    got, screen = term.wait_exit()
    assert got == code
    assert output_after_command(screen) == final


@pytest.mark.parametrize("sig", ["TERM", "HUP", "INT"])
def test_terminal_restored_when_killed_by_a_signal(term, tmp_path, sig):
    title = f"Killed by SIG{sig} {os.getpid()}"
    term.run(DRIVER, "spinner", title, "ok", "5000", stty_to=tmp_path / "stty")
    term.wait_for(f"  {title}")
    driver = pids_running(f"tui_driver spinner {title} ")
    assert len(driver) == 1
    os.kill(driver[0], getattr(signal, f"SIG{sig}"))
    code, screen = term.wait_exit()
    assert code == 128 + {"TERM": 15, "HUP": 1, "INT": 2}[sig]
    flags = read_stty(tmp_path / "stty")
    assert COOKED <= flags, flags
    # The cursor is visible again.
    assert term._tmux("display-message", "-p", "-t", "main", "#{cursor_flag}").strip() == "1"


PLAIN = ["● Building space...", "✓ Building space..."]


def test_stdout_to_a_file_gets_plain_lines(term, tmp_path):
    # Keys come from the terminal, but the frames would land in the file.
    log = tmp_path / "out.log"
    term.run("sh", "-c", f'"$@" > {log}', "sh", DRIVER, "spinner", "Building space...", "ok", "600")
    code, screen = term.wait_exit()
    assert code == 0
    assert log.read_text() == "".join(line + "\n" for line in PLAIN)
    assert output_after_command(screen) == ["result: ok"]


def test_dumb_terminal_gets_plain_lines(term):
    # An animated run would leave only the success line on the screen.
    term.run("env", "TERM=dumb", DRIVER, "spinner", "Building space...", "ok", "600")
    code, screen = term.wait_exit()
    assert code == 0
    assert output_after_command(screen) == PLAIN + ["result: ok"]


def test_installing_into_a_log_from_a_terminal(project, term, tmp_path):
    # The real command: `norvane run > log` typed at a terminal.
    (project / "space.manifest.json").write_text(json.dumps({"id": "demo", "name": "X", "version": "0.1.0"}))
    (project / "dist").mkdir()
    (project / "dist" / "space-demo.iife.js").write_text("bundle")
    log = tmp_path / "run.log"
    term.run("sh", "-c", f'cd {project} && "$@" > {log}', "sh", BIN, "run")
    code, _ = term.wait_exit()
    assert code == 0
    text = log.read_text()
    assert text.startswith("● Installing demo...\n✓ Installing demo...\n"), text
    assert "\x1b" not in text


@pytest.mark.parametrize("mode,args,stdout,code", [
    ("ok", ["10"], "● Building space...\n✓ Building space...\n", 0),
    ("fail", ["10", "vite exited with status 1"],
     "● Building space...\n✗ Building space... — failed: vite exited with status 1\n", 1),
])
def test_plain_path_without_terminal(tmp_path, mode, args, stdout, code):
    stdin_file = tmp_path / "in.txt"
    stdin_file.write_text("q\n\x03")
    with open(stdin_file) as stdin:
        r = subprocess.run([DRIVER, "spinner", "Building space...", mode, *args], stdin=stdin,
                           capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout) == (code, stdout)
    assert "\x1b" not in r.stdout
