"""A Windows user's whole journey with the shipped norvane.exe, under Wine with
real Windows Node.js, npm and Vite: the tool installed with `npm install -g`
from a registry, a scaffolded project installed and built, the build installed
into the user's spaces folder, validate, check, publish --dry-run, dev with a
real console (tmux) and clean. The cases run in order on one project."""
import json
import os
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

import harness
from norvane_test import project_version, windows_path
from tmux_session import TmuxSession
from windows_node import WINE

SPACE = "demo-space"
TYPE_ERROR = "const broken: number = 'not a number'\n"


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


def windows_processes(prefix):
    """The Windows programs of the tool and of node still running in `prefix`."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            environ = (proc / "environ").read_bytes().split(b"\0")
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environ and re.search(r"(norvane|node)\.exe", cmdline, re.I):
            found.append(cmdline.strip())
    return found


@pytest.fixture(scope="module")
def journey(win, user_npmrc, vendor_tarballs, work):
    """The tool installed globally, a project scaffolded and its dependencies installed."""
    logs = work / "logs"
    logs.mkdir()
    home = work / "home"
    home.mkdir()

    class Journey:
        def __init__(self):
            self.logs = logs
            self.steps = 0

        def log(self, name):
            self.steps += 1
            return logs / f"{self.steps:02d}-{name}.log"

        def norvane(self, *args, cwd, env=None, timeout=600):
            return win.run(["norvane", *args], cwd, self.log(args[0] if args else "norvane"), env, timeout)

    j = Journey()
    win.check(["npm", "install", "-g", "@norvane-space/cli"], home, j.log("install-g"))
    win.patch_shims(win.appdata_npm)
    assert (win.appdata_npm / "norvane.cmd").exists()
    code, out = j.norvane("version", cwd=home)
    assert (code, out.strip().splitlines()[-1]) == (0, f"norvane v{project_version()}")

    code, out = j.norvane("scaffold", SPACE, cwd=home)
    assert code == 0, out
    j.root = home / SPACE
    harness.point_vendor_packages(j.root, {name: windows_path(path).replace("\\", "/")
                                           for name, path in vendor_tarballs.items()})
    win.check(["npm", "install"], j.root, j.log("npm-install"), timeout=900)
    win.patch_shims(j.root / "node_modules" / ".bin")
    j.install = win.profile / ".norvane" / "spaces" / SPACE
    return j


def test_build_run_validate_check_and_publish(journey, win):
    j = journey
    code, out = j.norvane("build", cwd=j.root)
    assert code == 0, out
    bundle = j.root / "dist" / f"space-{SPACE}.iife.js"
    assert bundle.stat().st_size > 0
    assert "\x1b[" not in out, "plain output carries no colours, Vite's neither"
    assert json.loads((j.root / "dist" / "manifest.json").read_text())["build"]["size"] == bundle.stat().st_size

    code, out = j.norvane("run", cwd=j.root)
    assert code == 0, out
    assert (j.install / bundle.name).read_bytes() == bundle.read_bytes()

    # validate finds the project from a subfolder.
    code, out = j.norvane("validate", cwd=j.root / "src" / "pages")
    assert code == 0 and f'Valid! Space "{SPACE}"' in out, out

    code, out = j.norvane("check", cwd=j.root)
    assert code == 0, out
    broken = j.root / "src" / "broken.ts"
    broken.write_text(TYPE_ERROR)
    try:
        code, out = j.norvane("check", cwd=j.root)
        assert code == 1 and "broken.ts" in out, out
    finally:
        broken.unlink()

    code, out = j.norvane("publish", "--dry-run", cwd=j.root)
    assert code == 0, out
    assert "space.manifest.json" in out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def save_by_rename(path, text):
    tmp = path.with_name(path.name + ".swp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


# Rounds of "start dev, save a page, press q"; quitting once hung under Wine.
DEV_ROUNDS = int(os.environ.get("NORVANE_DEV_ROUNDS", "10"))
QUIT_LIMIT = 3.0


def test_dev_reinstalls_serves_and_quits_leaving_nothing(journey, win):
    j = journey
    port = free_port()
    env = win.env({"NORVANE_PREVIEW_PORT": str(port)})
    bundle = j.install / f"space-{SPACE}.iife.js"
    page = j.root / "src" / "pages" / "index.vue"
    original = page.read_text()
    quits = []
    for round_ in range(1, DEV_ROUNDS + 1):
        term = TmuxSession(width=160, height=50, cwd=j.root, env=env)
        try:
            term.run(WINE, "cmd", "/c", "norvane", "dev")
            term.wait_for("Watching", timeout=180)
            marker = f"saved in round {round_}"
            page.write_text(original.replace("</template>", f"<p>{marker}</p>\n</template>", 1))
            wait_until(lambda: bundle.exists() and marker in bundle.read_text(errors="replace"), 120,
                       f"the .vue save of round {round_} in the install")
            if round_ == 1:
                manifest = json.loads((j.root / "space.manifest.json").read_text())
                manifest["name"] = "Renamed By Dev"
                save_by_rename(j.root / "space.manifest.json", json.dumps(manifest, indent=2) + "\n")
                installed = j.install / "space.manifest.json"
                wait_until(lambda: installed.exists() and "Renamed By Dev" in installed.read_text(), 60,
                           "the manifest saved by rename in the install")
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as answer:
                    assert answer.status == 200
            term.wait_for("Watching", timeout=120)
            # What must be gone after the quit is there before it.
            running = " ".join(windows_processes(win.prefix)).lower()
            assert "norvane.exe" in running and "node.exe" in running, running
            started = time.monotonic()
            term.keys("q")
            code, screen = term.wait_exit(timeout=30)
            quits.append(time.monotonic() - started)
            assert code == 0, screen
            assert "Dev mode stopped." in screen
            assert quits[-1] < QUIT_LIMIT, f"round {round_}: quitting took {quits[-1]:.1f} s\n{screen}"
            wait_until(lambda: not windows_processes(win.prefix), 5, f"no norvane.exe or node.exe left (round {round_})")
        finally:
            term.kill()
    page.write_text(original)
    print(f"\ndev rounds: {len(quits)}, quits in s: {' '.join(f'{q:.2f}' for q in quits)} "
          f"(slowest {max(quits):.2f})", file=sys.stderr)


def test_clean_all_leaves_the_sources(journey):
    j = journey
    code, out = j.norvane("clean", "--all", cwd=j.root)
    assert code == 0, out
    assert not (j.root / "dist").exists() and not (j.root / "node_modules").exists()
    assert (j.root / "space.manifest.json").exists()
