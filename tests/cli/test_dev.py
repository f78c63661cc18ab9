"""`norvane dev` on a real terminal (tmux), with stand-ins for node, npm and npx
whose `vite build --watch` rebuilds dist/ on every change under src/."""
import hashlib
import json
import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from norvane_test import BIN, SOURCE_DIR, has_ipv6_loopback, install_local_vite, install_tool, linux_path, run
from tmux_session import TmuxSession, read_stty

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"

MANIFEST = {
    "id": "demo",
    "name": "Demo",
    "version": "0.1.0",
    "pages": [{"path": "", "label": "Home"}, {"path": "task-list", "label": "Tasks"}],
}


def save_by_rename(path, text):
    """Saves the way editors do: a new file renamed over the old one."""
    tmp = path.with_name(path.name + ".swp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


def alive(pid):
    """True while `pid` runs (a zombie counts as gone)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def wait_until(check, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def holds_for(check, duration, what="condition"):
    """Asserts that `check()` keeps holding for `duration` seconds: the window a
    test gives something that must not happen (a copy of an unwatched file)."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        assert check(), f"{what} no longer holds"
        time.sleep(0.05)


def tree_state(*roots):
    """Every file and folder under `roots` with its modification time (a
    temporary file of a copy may go while it is listed)."""
    state = []
    for root in roots:
        for p in [root, *root.rglob("*")]:
            try:
                state.append((str(p), p.lstat().st_mtime_ns))
            except FileNotFoundError:
                state.append((str(p), None))
    return sorted(state)


def wait_settled(*roots, quiet=0.6, timeout=20.0):
    """Waits until nothing under `roots` has changed for `quiet` seconds (three
    debounce periods: no copy round is pending or running)."""
    deadline = time.monotonic() + timeout
    state, since = tree_state(*roots), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            raise AssertionError(f"{roots} kept changing")
        time.sleep(0.05)
        now = tree_state(*roots)
        if now != state:
            state, since = now, time.monotonic()


def warning(screen):
    """The dashboard's warning line, or None."""
    return next((line.strip() for line in screen.splitlines() if "⚠" in line), None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def dev(project, tmp_path):
    """A project with a manifest and a shim bin folder; `start()` runs dev mode in tmux."""
    (project / "space.manifest.json").write_text(json.dumps(MANIFEST, indent=2), encoding="utf-8")
    (project / "src" / "pages").mkdir(parents=True)
    (project / "src" / "pages" / "index.vue").write_text("<template><p>one</p></template>\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("sh", "sleep"):
        (bin_dir / name).symlink_to(f"/bin/{name}")
    log = tmp_path / "calls.jsonl"
    sessions = []

    class Dev:
        root = project
        bin = bin_dir
        install = pathlib.Path(os.environ["HOME"]) / ".norvane" / "spaces" / "demo"
        term = None

        def tools(self, *names):
            for n in names:
                install_tool(bin_dir, n, SHIM)
            return self

        def env(self, **extra):
            full = {"PATH": str(bin_dir), "SHIM_LOG": str(log), "NORVANE_PREVIEW_PORT": "off"}
            full.update(extra)
            return full

        def start(self, width=100, height=40, **extra):
            """Runs `norvane dev` in a fresh tmux terminal; returns the session."""
            self.term = TmuxSession(width=width, height=height, cwd=project)
            sessions.append(self.term)
            assigns = [f"{k}={v}" for k, v in self.env(**extra).items()]
            self.term.run("env", *assigns, BIN, "dev", stty_to=tmp_path / "stty")
            return self.term

        def wait_installed(self, text=None, timeout=20.0):
            bundle = self.install / "space-demo.iife.js"
            wait_until(lambda: bundle.exists() and (text is None or text in bundle.read_text()), timeout,
                       f"install of {text!r}")

        def vite_pid(self):
            wait_until(lambda: (project / "vite-started").exists(), what="vite start")
            return int((project / "vite-started").read_text())

        def quit(self):
            self.term.keys("q")
            return self.term.wait_exit(timeout=30)

        def plain(self, during=None, **extra):
            """Runs `norvane dev` without a terminal; `during(lines)` runs meanwhile (`lines`: the
            output lines so far, growing), then SIGTERM. Without `during` it runs until it ends by
            itself. Returns (exit code, stdout, stderr)."""
            proc = subprocess.Popen([BIN, "dev"], cwd=project, env={**os.environ, **self.env(**extra)},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True)
            reader.start()
            try:
                if during is not None:
                    during(lines)
                    proc.send_signal(signal.SIGTERM)
                # Standard output is the reader's alone; standard error is
                # read once dev mode has ended (it holds a few lines at most).
                proc.wait(timeout=30)
                reader.join(timeout=10)
            finally:
                if proc.poll() is None:
                    proc.kill()
            return proc.returncode, "".join(lines), proc.stderr.read()

        def stty(self):
            return read_stty(tmp_path / "stty")

        def calls(self):
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines()]

    yield Dev()
    for s in sessions:
        s.kill()


def test_no_manifest_starts_nothing(dev):
    (dev.root / "space.manifest.json").unlink()
    r = run("dev", cwd=dev.root, env=dev.tools("node", "npm", "npx").env())
    assert r.returncode == 1
    assert r.stdout == ("✗ No space.manifest.json found in current directory\n"
                        "  Run it in a space project, or name one with --path DIR.\n")
    assert dev.calls() == []


@pytest.mark.parametrize("content, message", [
    ("{", "invalid JSON in space.manifest.json: unexpected end of JSON input\n"
          "  the input ends at line 1, column 2, inside the object opened on line 1\n  1 | {\n    |  ^"),
])
def test_unreadable_manifest_stops_before_the_runtime(dev, content, message):
    (dev.root / "space.manifest.json").write_text(content)
    r = run("dev", cwd=dev.root, env=dev.tools("node", "npm", "npx").env())
    assert r.returncode == 1
    assert r.stdout == f"✗ {message}\n"
    assert dev.calls() == []


def test_missing_npx_fails_to_start_vite_watch(dev):
    r = run("dev", cwd=dev.root, env=dev.tools("node", "npm").env())
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "● Dev mode — demo (node v20.0.0)"
    assert "failed to start vite watch: exec: \"npx\": executable file not found in $PATH" in r.stderr
    # The entry module was written before the start failed; nothing else ran.
    assert (dev.root / "src" / "entry.ts").exists()
    assert [c["args"] for c in dev.calls()] == [["--version"], ["install"]]


def test_install_failure_and_bad_preview_port_stop_with_their_lines(dev):
    dev.tools("node", "npm", "npx")
    r = run("dev", cwd=dev.root, env=dev.env(SHIM_INSTALL="fail"))
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "✗ Failed to install dependencies: exit status 1"
    before = len(dev.calls())
    r = run("dev", cwd=dev.root, env=dev.env(NORVANE_PREVIEW_PORT="51a"))
    assert r.returncode == 1
    assert r.stdout == '✗ invalid NORVANE_PREVIEW_PORT "51a": want a port number or "off"\n'
    assert len(dev.calls()) == before, "nothing started"


def test_dashboard_runs_until_q_and_nothing_is_left(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="helper")
    screen = dev.term.wait_for("● Watching")
    assert "● Dev mode — demo (node v20.0.0)" in screen
    assert "  Installing dependencies (npm install)..." in screen
    assert "  norvane dev — demo" in screen
    assert "  Vite output:" in screen
    assert "  built in 11ms." in screen
    assert "  q quit • c clear" in screen
    dev.wait_installed("build 1")
    vite = dev.vite_pid()
    helper = int((dev.root / "vite-helper").read_text())
    assert [c["args"] for c in dev.calls()][-1] == ["vite", "build", "--watch"]

    # A source change goes through Vite alone: rebuild, then reinstall.
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    dev.wait_installed("build 2")
    assert "Changed:" not in dev.term.screen()

    code, screen = dev.quit()
    assert code == 0
    assert "Shutting down..." in screen
    assert "✓ Dev mode stopped." in screen
    assert not alive(vite) and not alive(helper)
    flags = dev.stty()
    assert {"icanon", "echo", "isig"} <= flags


def test_c_clears_the_output_and_keeps_the_status(dev):
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    dev.term.keys("c")
    screen = dev.term.wait_for(lambda s: "Vite output:" not in s)
    assert "● Watching" in screen and "Built:" in screen
    assert dev.quit()[0] == 0


def test_manifest_save_refreshes_the_copy_with_the_bundles_fingerprint_and_reinstalls(dev):
    build = {"checksum": "abc", "size": 12, "hostApiVersion": "0.2.0", "builtAt": "2025-01-31T09:05:00Z"}
    (dev.root / "dist").mkdir()
    (dev.root / "dist" / "space.manifest.json").write_text(json.dumps(dict(MANIFEST, build=build)))
    # Wide enough for the whole path on the Changed line, however deep the temp folder.
    dev.tools("node", "npm", "npx").start(width=200)
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")

    for save in range(1, 11):
        save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name=f"Renamed {save}")))
        copy = dev.root / "dist" / "space.manifest.json"

        def current():
            # The old block of the copy gives way to the fingerprint of the
            # bundle in dist/, which Vite rebuilds after the entry changed.
            written = json.loads(copy.read_text())
            checksum, size = _fingerprint(dev.root / "dist" / "space-demo.iife.js")
            return (written["name"] == f"Renamed {save}" and
                    (written["build"]["checksum"], written["build"]["size"], written["build"]["hostApiVersion"])
                    == (checksum, size, "0.2.0"))
        wait_until(current, what=f"save {save} with the bundle's fingerprint")
        installed = dev.install / "space.manifest.json"
        wait_until(lambda: installed.exists() and installed.read_text() == copy.read_text(), what="reinstall")
    written = json.loads(copy.read_text())["build"]
    assert copy.read_text() == json.dumps(dict(MANIFEST, name="Renamed 10", build=written), indent=2,
                                          sort_keys=True) + "\n"
    assert json.loads((dev.root / "dist" / "manifest.json").read_text()) == json.loads(copy.read_text())
    screen = dev.term.wait_for("Changed:")
    assert f"  Changed: {dev.root / 'space.manifest.json'}" in screen
    assert dev.quit()[0] == 0


def test_a_manifest_save_ends_watching_when_vite_finishes_before_the_reinstall(dev):
    """Vite's build of the new entry module can finish while the reinstall of
    that save still waits: held here by taking the install lock meanwhile."""
    import fcntl
    dev.tools("node", "npm", "npx").start(width=200)
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    wait_settled(dev.root / "dist", dev.install)
    lock_path = dev.install.parent / ".demo.lock"
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        pages = MANIFEST["pages"] + [{"path": "settings", "label": "Settings"}]
        save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, pages=pages)))
        wait_until(lambda: "settings" in (dev.root / "dist" / "space-demo.iife.js").read_text(),
                   what="Vite's build of the new entry")
        dev.term.wait_for("built in 12ms.")
    dev.wait_installed("settings")
    wait_settled(dev.root / "dist", dev.install)
    screen = dev.term.screen()
    assert "● Watching" in screen and "Rebuilding..." not in screen, screen
    assert dev.quit()[0] == 0


def test_a_new_page_in_the_manifest_regenerates_the_entry_and_vite_rebuilds(dev):
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")
    pages = MANIFEST["pages"] + [{"path": "settings", "label": "Settings"}]
    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, pages=pages)))
    dev.wait_installed("settings")
    assert "settings" in (dev.root / "src" / "entry.ts").read_text()
    assert dev.quit()[0] == 0


def test_broken_or_removed_manifest_changes_nothing_until_the_next_good_save(dev):
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name="Good")))
    copy = dev.root / "dist" / "space.manifest.json"
    wait_until(lambda: copy.exists() and "Good" in copy.read_text(), what="first save")
    # The rebuild that the new entry module starts is part of that save.
    wait_settled(dev.root / "dist", dev.install)
    entry = (dev.root / "src" / "entry.ts").read_text()
    before = copy.read_text()
    installed = (dev.install / "space.manifest.json").read_text()

    (dev.root / "space.manifest.json").write_text('{"id": "demo", "name": ')
    broken = warning(dev.term.wait_for(lambda s: warning(s) is not None))
    (dev.root / "space.manifest.json").unlink()
    # The manifest task has taken the removal once its warning says so.
    dev.term.wait_for(lambda s: warning(s) not in (None, broken))
    assert (dev.root / "src" / "entry.ts").read_text() == entry
    assert copy.read_text() == before
    assert (dev.install / "space.manifest.json").read_text() == installed
    assert "norvane dev — demo" in dev.term.screen()

    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name="Recovered")))
    wait_until(lambda: "Recovered" in copy.read_text(), what="recovery")
    wait_until(lambda: "Recovered" in (dev.install / "space.manifest.json").read_text(), what="reinstall")
    assert dev.quit()[0] == 0


def test_manifest_save_without_dist_only_rewrites_the_entry(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="idle")
    dev.term.wait_for("watching for file changes...")
    entry = dev.root / "src" / "entry.ts"
    assert "settings" not in entry.read_text()
    pages = MANIFEST["pages"] + [{"path": "settings", "label": "Settings"}]
    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, pages=pages)))
    wait_until(lambda: "settings" in entry.read_text(), what="the entry module")
    screen = dev.term.wait_for("Changed:")
    assert "Rebuilding..." in screen
    assert not (dev.root / "dist").exists() and not dev.install.exists()
    assert dev.quit()[0] == 0


def test_files_in_new_dist_subfolders_ride_along_with_the_next_copy(dev):
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")
    # A folder moved in with one file; once that file is installed and the
    # rounds of copying have settled, a file written later can only come
    # with a copy of its own.
    (dev.root / "assets").mkdir()
    (dev.root / "assets" / "early.css").write_text("a{}")
    (dev.root / "assets").rename(dev.root / "dist" / "assets")
    wait_until((dev.install / "assets" / "early.css").exists, what="the new subfolder's copy")
    wait_settled(dev.root / "dist", dev.install)
    (dev.root / "dist" / "assets" / "late.css").write_text("p{}")
    holds_for(lambda: not (dev.install / "assets" / "late.css").exists(), 1.0,
              "subfolders made after start are not watched")
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    dev.wait_installed("build 2")
    wait_until((dev.install / "assets" / "late.css").exists, what="the file in the new subfolder")
    assert dev.quit()[0] == 0


def test_a_burst_of_saves_is_one_round_of_work(dev):
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")
    path = dev.root / "space.manifest.json"
    for i in range(1000):
        save_by_rename(path, json.dumps(dict(MANIFEST, name=f"Burst {i}")))
    copy = dev.root / "dist" / "space.manifest.json"
    wait_until(lambda: copy.exists() and "Burst 999" in copy.read_text(), what="last save")
    wait_until(lambda: "Burst 999" in (dev.install / "space.manifest.json").read_text(), what="reinstall")
    # Settled: the last bundle Vite wrote is the one installed.
    bundle_path = dev.root / "dist" / "space-demo.iife.js"
    wait_until(lambda: bundle_path.read_text() == (dev.install / "space-demo.iife.js").read_text(),
               what="the last build installed")
    # The debounce made one manifest event (or a few) of the burst: the entry
    # module was rewritten that often, and Vite rebuilt that often, not 1,000 times.
    bundle = (dev.root / "dist" / "space-demo.iife.js").read_text()
    builds = int(bundle.split("/* build ", 1)[1].split(" ", 1)[0])
    assert builds <= 4, bundle
    assert "Burst 999" in (dev.install / "space.manifest.json").read_text()
    dev.term.keys("c")
    assert dev.quit()[0] == 0


def test_a_failing_copy_is_retried_on_the_next_event(dev, tmp_path):
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")
    # A link out of the project cannot be installed: the copy stops, and the
    # install keeps what it had.
    outside = tmp_path / "outside.txt"
    outside.write_text("secret")
    (dev.root / "dist" / "leak.txt").symlink_to(outside)
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    wait_until(lambda: "build 2" in (dev.root / "dist" / "space-demo.iife.js").read_text(), what="build 2")
    holds_for(lambda: "build 1" in (dev.install / "space-demo.iife.js").read_text(), 1.0,
              "the install keeps build 1")
    (dev.root / "dist" / "leak.txt").unlink()
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>three</p></template>\n")
    dev.wait_installed("build 3")
    assert not (dev.install / "leak.txt").exists()
    assert dev.quit()[0] == 0


def test_a_crashed_vite_leaves_its_last_lines_and_q_still_quits(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="crash")
    screen = dev.term.wait_for("Error: the watcher crashed")
    assert "built in 11ms." in screen
    code, screen = dev.quit()
    assert code == 0 and "✓ Dev mode stopped." in screen


def test_an_endless_output_line_is_cut_and_reading_goes_on(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="long-line", width=200)
    screen = dev.term.wait_for("● Watching", timeout=60)
    assert "yyyy" in screen and "…" in screen
    dev.wait_installed("build 1")
    assert dev.quit()[0] == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_signals_end_dev_mode_with_vite_and_restore_the_terminal(dev, sig):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="helper")
    dev.term.wait_for("● Watching")
    vite = dev.vite_pid()
    helper = int((dev.root / "vite-helper").read_text())
    tool = [p for p in _pids_of(BIN) if _cwd(p) == dev.root]
    assert len(tool) == 1
    os.kill(tool[0], sig)
    code, screen = dev.term.wait_exit(timeout=30)
    assert code == 0, screen
    assert "✓ Dev mode stopped." in screen
    wait_until(lambda: not alive(vite) and not alive(helper), timeout=10, what="vite's group to end")
    assert {"icanon", "echo", "isig"} <= dev.stty()


def test_without_a_terminal_output_goes_plain_until_a_signal(dev):
    dev.tools("node", "npm", "npx")
    code, out, err = dev.plain(lambda lines: dev.wait_installed("build 1"), SHIM_VITE="helper")
    vite = dev.vite_pid()
    assert code == 0, out + err
    lines = out.splitlines()
    assert lines[0] == "● Dev mode — demo (node v20.0.0)"
    assert "built in 11ms." in lines
    assert lines[-1] == "✓ Dev mode stopped."
    assert not alive(vite)


def test_each_install_is_one_line_timed_from_its_save_or_from_vites_line(dev):
    dev.tools("node", "npm", "npx")

    def during(lines):
        dev.wait_installed("build 1")
        wait_until(lambda: any(" ms after build" in line for line in lines), what="the first install's line")
        (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
        dev.wait_installed("build 2")
        wait_until(lambda: any(" ms after save" in line for line in lines), what="the second install's line")

    code, out, err = dev.plain(during)
    assert code == 0, out + err
    installed = [line for line in out.splitlines() if line.startswith("● Installed: ")]
    # The first build followed no save made while dev mode ran: it is timed
    # from Vite's line (the install of the dist/ that appeared meanwhile, if
    # it came first, is untimed). The second followed the page's save.
    assert all(re.fullmatch(r"● Installed: (space-demo\.iife\.js \d+ B at )?\d\d:\d\d:\d\d( · \d+ ms after (build|save))?", line)
               for line in installed), installed
    assert any(line.endswith(" ms after build") for line in installed), installed
    saved = [line for line in installed if line.endswith(" ms after save")]
    assert saved, installed
    # The shim polls its sources every 100 ms: the save is seen within a few
    # hundred milliseconds, not seconds.
    assert int(saved[0].split(" · ")[1].split(" ")[0]) < 5000


@pytest.mark.parametrize("tools, runtime", [(("node", "npm", "npx"), "node"), (("bun", "node", "npm", "npx"), "bun")])
def test_the_projects_own_vite_watches_through_the_runtime_in_its_group(dev, tools, runtime):
    script = install_local_vite(dev.root)
    dev.tools(*tools)
    code, out, err = dev.plain(lambda lines: dev.wait_installed("build 1"), SHIM_VITE="helper")
    assert code == 0, out + err
    vite = [c for c in dev.calls() if c["args"] != ["--version"]]
    assert [(c["name"], [*map(linux_path, c["args"])], c["cwd"]) for c in vite] == [
        (runtime, [str(script), "build", "--watch"], str(dev.root))]
    # Ending dev mode ends Vite's whole group, the helper it started included.
    helper = int((dev.root / "vite-helper").read_text())
    wait_until(lambda: not alive(helper), timeout=10, what="the helper's end")


def taken_ports(count):
    """`count` listening sockets on consecutive loopback ports, with the port after them free; returns them."""
    for _ in range(50):
        base = random.randrange(20000, 60000)
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
                s.listen()
            with socket.socket() as after:
                after.bind(("127.0.0.1", base + count))
            return held
        except OSError:
            for s in held:
                s.close()
    pytest.skip("no run of free loopback ports")


@pytest.mark.parametrize("taken, said", [(1, "(port {0} is in use)"), (3, "(ports {0} to {2} are in use)")])
def test_a_taken_preview_port_gives_way_to_the_next_free_one(dev, taken, said):
    held = taken_ports(taken)
    port = held[0].getsockname()[1]
    chosen = port + taken
    try:
        dev.tools("node", "npm", "npx").start(NORVANE_PREVIEW_PORT=str(port))
        screen = dev.term.wait_for("● Watching")
        # The line above the dashboard and the dashboard's own row say where it went and why.
        row = f"http://localhost:{chosen}/ " + said.format(port, port + 1, chosen - 1)
        lines = [line.rstrip() for line in screen.splitlines()]
        assert f"● Preview: {row}" in lines, screen
        assert f"  Preview: {row}" in lines, screen
        assert "⚠" not in screen
        dev.wait_installed("build 1")
        page = urllib.request.urlopen(f"http://127.0.0.1:{chosen}/", timeout=10).read().decode()
        assert 'data-space="demo"' in page
        assert dev.quit()[0] == 0
    finally:
        for s in held:
            s.close()


def test_preview_ports_all_taken_is_one_warning_and_dev_goes_on(dev):
    held = taken_ports(10)
    port = held[0].getsockname()[1]
    try:
        dev.tools("node", "npm", "npx").start(NORVANE_PREVIEW_PORT=str(port))
        screen = dev.term.wait_for("● Watching")
        assert f"⚠ Preview off: ports {port} to {port + 9} are all in use" in screen
        assert "Preview:" not in screen
        assert dev.quit()[0] == 0
    finally:
        for s in held:
            s.close()


def test_a_source_save_shows_what_was_installed_and_when(dev):
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")

    def installed_row(screen):
        return next((line.strip() for line in screen.splitlines() if line.strip().startswith("Installed:")), None)

    def shown(screen, build):
        size = (dev.install / "space-demo.iife.js").stat().st_size
        row = installed_row(screen)
        return row if row and build in (dev.install / "space-demo.iife.js").read_text() and \
            re.fullmatch(rf"Installed: space-demo\.iife\.js {size} B at \d\d:\d\d:\d\d( · \d+ ms after (build|save))?", row) \
            else None

    first = dev.term.wait_for(lambda s: shown(s, "build 1") is not None)
    assert status(first) == "● Watching"
    before = time.strftime("%H:%M:%S")
    time.sleep(1.1)
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    dev.wait_installed("build 2")
    def clock(row):
        return re.search(r" at (\d\d:\d\d:\d\d)", row or "")[1] if row else ""

    screen = dev.term.wait_for(lambda s: clock(shown(s, "build 2")) > before)
    assert before < clock(shown(screen, "build 2")) <= time.strftime("%H:%M:%S")
    # A source save: the row says how long after it the install landed.
    assert shown(screen, "build 2").endswith(" ms after save"), shown(screen, "build 2")
    # The row sits with the others under the status, above Vite's output.
    lines = [line.strip() for line in screen.splitlines()]
    assert lines.index(installed_row(screen)) < lines.index("Vite output:")
    assert dev.quit()[0] == 0


def test_preview_address_follows_the_dev_mode_line(dev):
    port = free_port()
    dev.tools("node", "npm", "npx").start(NORVANE_PREVIEW_PORT=str(port))
    screen = dev.term.wait_for("● Watching")
    lines = screen.splitlines()
    at = lines.index("● Dev mode — demo (node v20.0.0)")
    assert lines[at + 1] == f"● Preview: http://localhost:{port}/"
    dev.wait_installed("build 1")
    page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read().decode()
    assert 'data-space="demo"' in page
    bundle = urllib.request.urlopen(f"http://127.0.0.1:{port}/__norvane/space.js", timeout=10).read().decode()
    assert "build 1" in bundle
    # An open page hears of every new install, over IPv6 too.
    host = "[::1]" if socket.has_ipv6 and has_ipv6_loopback() else "127.0.0.1"
    with urllib.request.urlopen(f"http://{host}:{port}/__norvane/events", timeout=20) as events:
        assert events.readline() == b":\n"
        (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
        assert events.readline() == b"\n"
        assert events.readline() == b"event: reload\n"
    dev.wait_installed("build 2")
    assert dev.quit()[0] == 0
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()


def _pids_of(binary):
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == os.path.realpath(binary):
                    pids.append(int(entry.name))
            except OSError:
                pass
    return pids


def _cwd(pid):
    try:
        return pathlib.Path(os.readlink(f"/proc/{pid}/cwd"))
    except OSError:
        return None


def test_dist_removed_during_dev_is_watched_again_and_installs_go_on(dev):
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    page = dev.root / "src" / "pages" / "index.vue"

    def remove_dist():
        # As `norvane clean` or `rm -rf dist` does it. dev may still be putting
        # the brain copy back after the previous build's last events, and then
        # rm meets a folder that is not empty yet; a user runs it once more.
        wait_until(lambda: subprocess.run(["rm", "-rf", str(dev.root / "dist")],
                                          stderr=subprocess.DEVNULL).returncode == 0,
                   what="removal of dist/")

    for n, rebuild in ((2, "two"), (3, "three")):
        remove_dist()
        page.write_text(f"<template><p>{rebuild}</p></template>\n")
        dev.wait_installed(f"build {n}")
    # Removed and made again before anything is noticed: still followed.
    remove_dist()
    (dev.root / "dist").mkdir()
    page.write_text("<template><p>four</p></template>\n")
    dev.wait_installed("build 4")
    assert dev.quit()[0] == 0


def test_vite_exiting_before_a_build_shows_the_error_state(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="exit")
    screen = dev.term.wait_for("  Vite exited: exit status 1")
    assert "● Error" in screen and "Starting..." not in screen
    assert "error when starting the watcher: config exploded" in screen
    code, screen = dev.quit()
    assert code == 0 and "✓ Dev mode stopped." in screen


def test_vite_crash_after_a_build_turns_watching_into_error(dev):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="crash")
    screen = dev.term.wait_for("  Vite exited: exit status 3")
    assert "● Error" in screen and "Error: the watcher crashed" in screen
    assert "● Watching" not in screen
    assert dev.quit()[0] == 0


def test_a_build_error_shows_red_until_the_next_good_build(dev):
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    page = dev.root / "src" / "pages" / "index.vue"
    page.write_text("<template><p>SYNTAX ERROR</template>\n")
    screen = dev.term.wait_for("● Error")
    assert "SYNTAX ERROR: Element is missing end tag." in screen
    assert "● Watching" not in screen
    page.write_text("<template><p>fixed</p></template>\n")
    screen = dev.term.wait_for("● Watching")
    assert "● Error" not in screen
    dev.wait_installed("build 2")
    assert dev.quit()[0] == 0


def test_without_a_terminal_vite_exiting_ends_dev_with_an_error(dev):
    code, out, err = dev.tools("node", "npm", "npx").plain(SHIM_VITE="crash")
    assert code == 1, out + err
    lines = out.splitlines()
    assert "built in 11ms." in lines
    assert "Error: the watcher crashed" in lines
    assert lines[-1] == "✗ Vite exited: exit status 3"
    assert "Dev mode stopped." not in out


def _manifests(folder):
    return (json.loads((folder / "manifest.json").read_text()),
            json.loads((folder / "space.manifest.json").read_text()))


def _fingerprint(path):
    data = path.read_bytes()
    return hashlib.sha256(data).hexdigest(), len(data)


def test_dev_installs_what_build_installs_and_keeps_one_manifest(dev):
    (dev.root / "brain" / "skills").mkdir(parents=True)
    (dev.root / "brain" / "agent.md").write_text("You help.")
    (dev.root / "brain" / "skills" / "default.md").write_text("Skill.")
    (dev.root / "brain" / "logo.png").write_bytes(b"\x89PNG")
    # A stale output manifest of an old build and an old copy with its own block.
    (dev.root / "dist").mkdir()
    old_build = {"checksum": "abc", "size": 12, "hostApiVersion": "0.2.0", "builtAt": "2025-01-31T09:05:00Z"}
    (dev.root / "dist" / "manifest.json").write_text(json.dumps(dict(MANIFEST, name="Stale", build=old_build)))
    (dev.root / "dist" / "space.manifest.json").write_text(json.dumps(dict(MANIFEST, build=old_build)))
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    bundle = dev.install / "space-demo.iife.js"

    def consistent(text, name):
        def check():
            if not (bundle.exists() and text in bundle.read_text()):
                return False
            try:
                out, copy = _manifests(dev.install)
            except (OSError, ValueError):
                return False
            checksum, size = _fingerprint(bundle)
            return (out == copy and out["name"] == name and out["build"]["checksum"] == checksum
                    and out["build"]["size"] == size)
        wait_until(check, what=f"one manifest for {text!r} named {name!r}")

    consistent("build 1", "Demo")
    out, _ = _manifests(dev.install)
    assert out["build"]["hostApiVersion"] == "0.2.0" and out["build"]["builtAt"].endswith("Z")
    assert (dev.install / "brain" / "agent.brain").exists()
    assert (dev.install / "brain" / "skills" / "default.brain").exists()
    assert (dev.install / "brain" / "logo.png").read_bytes() == b"\x89PNG"
    assert not list(dev.install.glob("brain/**/*.md"))
    assert _manifests(dev.root / "dist") == _manifests(dev.install)

    # A source save: a new bundle, and its fingerprint in both manifests.
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    consistent("build 2", "Demo")
    # A manifest save: the new content, still with the bundle's fingerprint.
    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name="Renamed")))
    consistent("build", "Renamed")
    # Vite rebuilds after the entry module changed; the install follows dist/.
    wait_until(lambda: _manifests(dev.root / "dist") == _manifests(dev.install), what="dist/ and the install to agree")
    assert dev.quit()[0] == 0


def test_first_dev_without_dist_prepares_it_like_build(dev):
    (dev.root / "brain").mkdir()
    (dev.root / "brain" / "agent.md").write_text("You help.")
    dev.tools("node", "npm", "npx").start()
    dev.wait_installed("build 1")
    wait_until(lambda: (dev.install / "manifest.json").exists() and (dev.install / "brain" / "agent.brain").exists(),
               what="manifest.json and brain/ in the install")
    out = json.loads((dev.install / "manifest.json").read_text())
    wait_until(lambda: json.loads((dev.install / "manifest.json").read_text())["build"]["checksum"]
               == _fingerprint(dev.install / "space-demo.iife.js")[0], what="the bundle's fingerprint")
    assert out["id"] == "demo"
    assert dev.quit()[0] == 0


@pytest.mark.parametrize("on_terminal", [True, False], ids=["dashboard", "plain"])
def test_a_manifest_that_turns_invalid_shows_a_warning(dev, on_terminal):
    dev.tools("node", "npm", "npx")
    warning = "⚠ invalid JSON in space.manifest.json: unexpected end of JSON input"
    if on_terminal:
        dev.start()
        dev.term.wait_for("● Watching")
        (dev.root / "space.manifest.json").write_text('{"id": "demo", "name": ')
        screen = dev.term.wait_for(warning)
        save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name="Good again")))
        dev.term.wait_for(lambda s: warning not in s and "Changed:" in s)
        assert dev.quit()[0] == 0
        return
    def break_the_manifest(lines):
        dev.wait_installed("build 1")
        (dev.root / "space.manifest.json").write_text('{"id": "demo", "name": ')
        wait_until(lambda: warning + "\n" in lines, what="the warning line")

    code, out, err = dev.plain(break_the_manifest)
    assert warning in out.splitlines(), out + err
    assert code == 0


@pytest.mark.parametrize("key", ["q", "C-c", "C-\\"])
def test_quit_keys_end_dev_mode(dev, key):
    dev.tools("node", "npm", "npx").start(SHIM_VITE="helper")
    dev.term.wait_for("● Watching")
    vite = dev.vite_pid()
    dev.term.keys(key)
    code, screen = dev.term.wait_exit(timeout=30)
    assert code == 0, screen
    assert "Shutting down..." in screen and "✓ Dev mode stopped." in screen
    assert not alive(vite)
    assert {"icanon", "echo", "isig"} <= dev.stty()


def _get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read(64)
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_preview_refuses_cross_site_requests(dev):
    port = free_port()
    (dev.root / "node_modules" / "vue" / "dist").mkdir(parents=True)
    (dev.root / "node_modules" / "vue" / "dist" / "vue.global.prod.js").write_text("var Vue = {}")
    dev.tools("node", "npm", "npx").start(NORVANE_PREVIEW_PORT=str(port))
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    base = f"http://127.0.0.1:{port}"
    refused = [
        {"Sec-Fetch-Site": "cross-site"},
        {"Origin": "http://evil.example"},
        {"Origin": f"http://evil.example:{port}"},
        {"Origin": "null"},
        {"Origin": f"http://localhost:{port + 1 if port < 65535 else port - 1}"},
        {"Origin": f"https://localhost:{port}"},
        {"Origin": f"http://localhost:{port}", "Sec-Fetch-Site": "cross-site"},
    ]
    allowed = [
        {},
        {"Sec-Fetch-Site": "same-origin"},
        {"Sec-Fetch-Site": "none"},
        {"Origin": f"http://localhost:{port}", "Sec-Fetch-Site": "same-origin"},
        {"Origin": f"http://127.0.0.1:{port}"},
    ]
    for path in ("/", "/task-list", "/__norvane/space.js", "/__norvane/lib/vue.js", "/__norvane/events"):
        for headers in refused:
            assert _get(base + path, headers)[0] == 403, (path, headers)
        for headers in allowed:
            if path == "/__norvane/events":
                continue  # an endless stream; its headers were checked by the refusals
            assert _get(base + path, headers)[0] == 200, (path, headers)
    assert dev.quit()[0] == 0


def test_preview_serves_packages_hoisted_by_workspaces(dev, tmp_path):
    """The project lies inside a workspace: its node_modules entries are links
    into an ancestor's node_modules (npm and yarn hoisting, pnpm's store)."""
    port = free_port()
    hoisted = tmp_path / "node_modules"
    (hoisted / "vue" / "dist").mkdir(parents=True)
    (hoisted / "vue" / "dist" / "vue.global.prod.js").write_text("var Vue = 'hoisted'")
    store = hoisted / ".pnpm" / "pinia@2.2.0" / "node_modules" / "pinia" / "dist"
    store.mkdir(parents=True)
    (store / "pinia.iife.prod.js").write_text("var Pinia = 'pnpm'")
    # Links out that are not a workspace's packages.
    secret = tmp_path / "secret"
    (secret / "dist").mkdir(parents=True)
    (secret / "dist" / "index.iife.min.js").write_text("secret")
    sibling = tmp_path / "other" / "node_modules" / "@vueuse" / "core" / "dist"
    sibling.mkdir(parents=True)
    (sibling / "index.iife.min.js").write_text("sibling's")
    modules = dev.root / "node_modules"
    (modules / "@vueuse").mkdir(parents=True)
    (modules / "vue").symlink_to(os.path.relpath(hoisted / "vue", modules))
    (modules / "pinia").symlink_to(store.parent)
    (modules / "@vueuse" / "shared").symlink_to(secret)
    (modules / "@vueuse" / "core").symlink_to(sibling.parent)
    dev.tools("node", "npm", "npx").start(NORVANE_PREVIEW_PORT=str(port))
    dev.term.wait_for("● Watching")
    base = f"http://127.0.0.1:{port}/__norvane/lib/"
    assert _get(base + "vue.js") == (200, b"var Vue = 'hoisted'")
    assert _get(base + "pinia.js") == (200, b"var Pinia = 'pnpm'")
    assert _get(base + "vueuse-shared.js")[0] == 404
    assert _get(base + "vueuse-core.js")[0] == 404
    # A link elsewhere in the project that leads into an ancestor's node_modules is still refused.
    (dev.root / "dist" / f"space-demo.iife.js").unlink()
    (dev.root / "dist" / "space-demo.iife.js").symlink_to(hoisted / "vue" / "dist" / "vue.global.prod.js")
    assert _get(f"http://127.0.0.1:{port}/__norvane/space.js")[0] == 404
    assert dev.quit()[0] == 0


def test_the_id_in_the_dev_mode_line_reaches_the_terminal_escaped(dev):
    (dev.root / "space.manifest.json").write_text(json.dumps(dict(MANIFEST, id="demo\x1b[2J")))
    r = run("dev", cwd=dev.root, env=dev.tools("node", "npm", "npx").env())
    assert r.returncode == 1
    assert "\x1b" not in r.stdout, r.stdout
    assert r.stdout.splitlines()[0] == "● Dev mode — demo\\u001b[2J (node v20.0.0)"


def status(screen):
    """The dashboard's status row ("● Watching", "⣾ Rebuilding..."), or None."""
    lines = screen.splitlines()
    at = next((i for i, line in enumerate(lines) if "norvane dev — " in line), None)
    if at is None:
        return None
    return next((line.strip() for line in lines[at + 1:] if line.strip()), None)


def test_a_manifest_that_does_not_read_leaves_the_state_as_it_was(dev):
    dev.tools("node", "npm", "npx").start()
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    (dev.root / "space.manifest.json").write_text('{"id": "demo", "name": ')
    screen = dev.term.wait_for(lambda s: warning(s) is not None and "Changed:" in s)
    # No build follows a manifest that does not read: no spinner waits for one.
    assert status(screen) == "● Watching", screen
    holds_for(lambda: status(dev.term.screen()) == "● Watching", 1.0, "the Watching state")
    save_by_rename(dev.root / "space.manifest.json", json.dumps(dict(MANIFEST, name="Good again")))
    dev.wait_installed("build 2")
    screen = dev.term.wait_for(lambda s: warning(s) is None and status(s) == "● Watching")
    assert dev.quit()[0] == 0


def _consistent(folder):
    """Whether the output manifest in `folder` carries the fingerprint of the bundle beside it."""
    try:
        out = json.loads((folder / "manifest.json").read_text())
        return (out["build"]["checksum"], out["build"]["size"]) == _fingerprint(folder / "space-demo.iife.js")
    except (OSError, ValueError, KeyError):
        return False


def test_a_full_disk_under_dist_is_a_warning_and_the_install_stays_whole(small_disk, dev):
    fill = small_disk(dev.root / "dist", size="256k", leave=0)
    dev.tools("node", "npm", "npx").start(width=400)
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    wait_until(lambda: _consistent(dev.install), what="the first install")
    wait_settled(dev.root / "dist", dev.install)
    fill()
    (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
    wait_until(lambda: "build 2" in (dev.root / "dist" / "space-demo.iife.js").read_text(), what="build 2")
    shown = warning(dev.term.wait_for(lambda s: warning(s) is not None))
    manifest = pathlib.Path(os.path.realpath(dev.root)) / "dist" / "manifest.json"
    assert shown.startswith("⚠ dist/ not installed: "), shown
    assert f"{manifest}: no space left on device" in shown
    # The install keeps the build whose fingerprint it carries.
    wait_settled(dev.root / "dist", dev.install)
    assert "build 1" in (dev.install / "space-demo.iife.js").read_text()
    assert _consistent(dev.install)

    (dev.root / "dist" / ".filler").unlink()
    dev.wait_installed("build 2")
    wait_until(lambda: _consistent(dev.install), what="the install of build 2")
    dev.term.wait_for(lambda s: warning(s) is None)
    assert dev.quit()[0] == 0


@pytest.mark.parametrize("how", ["full", "read-only"])
def test_a_failed_install_is_a_warning_until_the_next_good_install(small_disk, dev, how):
    spaces = pathlib.Path(os.environ["HOME"]) / ".norvane" / "spaces"
    fill = small_disk(spaces, size="256k", leave=0)
    dev.tools("node", "npm", "npx").start(width=400)
    dev.term.wait_for("● Watching")
    dev.wait_installed("build 1")
    wait_settled(dev.root / "dist", dev.install)
    if how == "full":
        fill()
        cause = "no space left on device"
    else:
        subprocess.run(["mount", "-o", "remount,ro", str(spaces)], check=True)
        cause = "read-only file system"
    page = dev.root / "src" / "pages" / "index.vue"
    page.write_text("<template><p>two</p></template>\n")
    shown = warning(dev.term.wait_for(lambda s: warning(s) is not None))
    assert shown.startswith(f"⚠ Install to {dev.install} failed: "), shown
    assert cause in shown
    assert _consistent(dev.install) and "build 1" in (dev.install / "space-demo.iife.js").read_text()

    if how == "full":
        (spaces / ".filler").unlink()
    else:
        subprocess.run(["mount", "-o", "remount,rw", str(spaces)], check=True)
    page.write_text("<template><p>three</p></template>\n")
    dev.wait_installed("build 3")
    dev.term.wait_for(lambda s: warning(s) is None)
    assert _consistent(dev.install)
    assert dev.quit()[0] == 0


def test_without_a_terminal_a_failed_install_is_a_warning_line(small_disk, dev):
    spaces = pathlib.Path(os.environ["HOME"]) / ".norvane" / "spaces"
    small_disk(spaces, size="256k")

    def break_the_install(lines):
        dev.wait_installed("build 1")
        wait_settled(dev.root / "dist", dev.install)
        subprocess.run(["mount", "-o", "remount,ro", str(spaces)], check=True)
        (dev.root / "src" / "pages" / "index.vue").write_text("<template><p>two</p></template>\n")
        wait_until(lambda: any(line.startswith(f"⚠ Install to {dev.install} failed: ") for line in lines),
                   what="the warning line")

    code, out, err = dev.tools("node", "npm", "npx").plain(break_the_install)
    assert code == 0, out + err
    assert any("read-only file system" in line for line in out.splitlines() if line.startswith("⚠")), out
