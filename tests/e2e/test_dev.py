"""`norvane dev` on real tools: a real `vite build --watch` under tmux keeps
the install folder current, and a scaffold's own Playwright test passes
against the preview in the system's Chromium."""
import hashlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import harness
from norvane_test import BIN
from tmux_session import TmuxSession

SPACE = "demo-notes"
BUNDLE = f"space-{SPACE}.iife.js"


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def group_members(pgid):
    """The live processes of process group `pgid`, from /proc."""
    members = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry.name))
    return members


def vite_group(proj):
    """The process group of the Vite watch build running in `proj`."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        if cwd == str(proj) and b"--watch" in cmdline and any(b"vite" in a for a in cmdline):
            return int((entry / "stat").read_text().rsplit(")", 1)[1].split()[2])
    return None


@pytest.fixture
def dev_term(tmp_path, e2e_env):
    sessions = []

    def start(proj, **extra):
        env = dict(e2e_env, NORVANE_PREVIEW_PORT="off", **extra)
        term = TmuxSession(width=120, height=45, cwd=proj, env=env)
        sessions.append(term)
        term.run(BIN, "dev")
        return term

    yield start
    for s in sessions:
        s.kill()


def test_dev_follows_page_edits_and_manifest_saves_and_q_leaves_nothing(make_space, e2e_env, dev_term, tmp_path):
    proj, installed, term = _running(make_space, dev_term, tmp_path)
    pgid = vite_group(proj)
    assert pgid is not None
    assert group_members(pgid)

    # A page edit: Vite rebuilds and the install follows.
    page = proj / "src" / "pages" / "index.vue"
    page.write_text(page.read_text().replace("</template>", "<p>Edited in dev mode</p>\n</template>", 1))
    wait_until(lambda: "Edited in dev mode" in installed.read_text(), 60, "the edited page in the install")

    # A manifest saved by rename with a new page: entry regenerated, rebuilt, installed.
    manifest_path = proj / "space.manifest.json"
    data = json.loads(manifest_path.read_text())
    data["pages"].append({"path": "archive", "label": "Archive"})
    (proj / "src" / "pages" / "archive.vue").write_text("<template><p>Archived notes</p></template>\n")
    tmp = proj / "space.manifest.json.tmp"
    tmp.write_text(json.dumps(data, indent=2))
    os.replace(tmp, manifest_path)
    wait_until(lambda: "archive" in (proj / "src" / "entry.ts").read_text(), 30, "the regenerated entry")
    wait_until(lambda: "Archived notes" in installed.read_text(), 60, "the new page in the install")
    copy = json.loads((proj / "dist" / "space.manifest.json").read_text())
    assert [p["path"] for p in copy["pages"]] == ["", "notes", "archive"]
    screen = term.screen()
    assert f"Changed: {manifest_path}" in screen

    term.keys("q")
    code, screen = term.wait_exit(timeout=60)
    assert code == 0, screen
    assert "Dev mode stopped." in screen
    wait_until(lambda: not group_members(pgid), 10, "the Vite group to be gone")


@pytest.fixture(scope="session")
def playwright_scaffold(e2e_root, tarballs, norvane_session):
    """A --with-tests scaffold with its dependencies, Playwright included, installed by npm once."""
    env = harness.npm_env()
    work = e2e_root / "playwright-scaffold"
    work.mkdir()
    proc = norvane_session("scaffold", "demo-space", "--with-tests", cwd=work, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proj = work / "demo-space"
    harness.point_vendor_packages(proj, tarballs)
    harness.run_checked(["npm", "install", "--prefer-offline", "--no-audit", "--no-fund"], cwd=proj, env=env,
                        timeout=900)
    return proj


def test_scaffolded_playwright_test_passes_against_the_preview(playwright_scaffold, tmp_path, e2e_env):
    harness.ensure_chromium()
    proj = tmp_path / "demo-space"
    shutil.copytree(playwright_scaffold, proj, symlinks=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "norvane").symlink_to(BIN)
    env = dict(e2e_env)
    env.pop("NORVANE_PREVIEW_PORT", None)
    env.update({
        "PATH": f"{bin_dir}:{env['PATH']}",
        "PLAYWRIGHT_CHROMIUM_EXECUTABLE_PATH": harness.CHROMIUM,
        "CI": "1",
        # Chromium keeps a socket in TMPDIR, whose path must fit a socket
        # address (108 bytes): the test's own folder can be deeper than that.
        "TMPDIR": tempfile.mkdtemp(prefix="pw-", dir="/tmp"),
    })
    proc = subprocess.run(["npx", "playwright", "test", "--reporter=line"], cwd=proj, env=env,
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "2 passed" in proc.stdout
    # Playwright's SIGTERM ended dev mode, and dev mode its Vite build.
    wait_until(lambda: vite_group(proj) is None, 15, "Vite to end with dev mode")
    installed = tmp_path / "home" / ".norvane" / "spaces" / "demo-space" / "space-demo-space.iife.js"
    assert installed.exists()


def _running(make_space, dev_term, tmp_path):
    """A fresh project in dev mode, past its first "Watching" and first install: (project, bundle, term)."""
    proj = make_space()
    installed = tmp_path / "home" / ".norvane" / "spaces" / SPACE / BUNDLE
    term = dev_term(proj)
    term.wait_for("● Watching", timeout=180)
    wait_until(installed.exists, 60, "the first install")
    return proj, installed, term


def _quit(term):
    term.keys("q")
    assert term.wait_exit(timeout=60)[0] == 0


def _one_manifest(folder, bundle):
    """The output manifest and the dev copy in `folder` agree and name `bundle`'s fingerprint."""
    try:
        out = json.loads((folder / "manifest.json").read_text())
        copy = json.loads((folder / "space.manifest.json").read_text())
        data = (folder / bundle).read_bytes()
    except (OSError, ValueError):
        return False
    return (out == copy and out["build"]["checksum"] == hashlib.sha256(data).hexdigest()
            and out["build"]["size"] == len(data))


def test_first_dev_without_a_build_installs_brain_and_one_manifest(make_space, dev_term, tmp_path):
    proj = make_space()
    assert not (proj / "dist").exists()
    install = tmp_path / "home" / ".norvane" / "spaces" / SPACE
    term = dev_term(proj)
    term.wait_for("● Watching", timeout=180)
    wait_until(lambda: _one_manifest(install, BUNDLE), 60, "one manifest with the bundle's fingerprint")
    assert (install / "brain" / "agent.brain").exists()
    assert not list(install.glob("brain/**/*.md"))
    out = json.loads((install / "manifest.json").read_text())
    assert out["id"] == SPACE and out["build"]["hostApiVersion"] == "0.2.0"

    # A page edit: a new bundle, and its fingerprint in both installed manifests.
    old = out["build"]["checksum"]
    page = proj / "src" / "pages" / "index.vue"
    page.write_text(page.read_text().replace("</template>", "<p>Edited in dev mode</p>\n</template>", 1))
    wait_until(lambda: "Edited in dev mode" in (install / BUNDLE).read_text(), 60, "the edited page")
    wait_until(lambda: _one_manifest(install, BUNDLE), 30, "the manifests to follow the bundle")
    assert json.loads((install / "manifest.json").read_text())["build"]["checksum"] != old
    _quit(term)


def test_dist_removed_during_dev_keeps_the_install_current(make_space, dev_term, tmp_path):
    proj, installed, term = _running(make_space, dev_term, tmp_path)
    subprocess.run(["rm", "-rf", str(proj / "dist")], check=True)
    page = proj / "src" / "pages" / "index.vue"
    page.write_text(page.read_text().replace("</template>", "<p>After the clean</p>\n</template>", 1))
    wait_until(lambda: "After the clean" in installed.read_text(), 60, "the edit after dist/ was removed")
    _quit(term)


def test_a_vue_syntax_error_shows_the_error_state_until_the_next_good_save(make_space, dev_term, tmp_path):
    proj, installed, term = _running(make_space, dev_term, tmp_path)
    page = proj / "src" / "pages" / "index.vue"
    good = page.read_text()
    # An element left open: the SFC compiler fails the build.
    page.write_text(good.replace("</template>", "<section>\n</template>", 1))
    screen = term.wait_for("● Error", timeout=60)
    assert "● Watching" not in screen
    page.write_text(good.replace("</template>", "<p>Fixed again</p>\n</template>", 1))
    screen = term.wait_for("● Watching", timeout=60)
    assert "● Error" not in screen
    wait_until(lambda: "Fixed again" in installed.read_text(), 60, "the fixed page in the install")
    _quit(term)


def _snapshot(install):
    """The bundle and the output manifest of one install, read through one open
    handle on the install folder so that both come from the same install even
    when the next one takes its place meanwhile; None when it is going."""
    try:
        fd = os.open(install, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return None
    try:
        def read(name):
            f = os.open(name, os.O_RDONLY, dir_fd=fd)
            with os.fdopen(f, "rb") as stream:
                return stream.read()
        return read(BUNDLE), json.loads(read("manifest.json"))
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)


def test_fifty_fast_saves_install_only_whole_bundles_and_the_last(make_space, dev_term, tmp_path):
    proj, installed, term = _running(make_space, dev_term, tmp_path)
    install = installed.parent
    page = proj / "src" / "pages" / "index.vue"
    good = page.read_text()
    seen = {}  # every install looked at, by the bundle's checksum
    done = threading.Event()

    def look():
        while not done.is_set():
            snap = _snapshot(install)
            if snap is not None:
                seen.setdefault(hashlib.sha256(snap[0]).hexdigest(), snap)
            time.sleep(0.001)

    watcher = threading.Thread(target=look, daemon=True)
    watcher.start()
    markers = []
    try:
        # Saves one after the other with pauses of 0-30 ms, so that they land
        # before, during and right after Vite's rebuilds.
        rng = random.Random(29)
        for i in range(50):
            markers.append(f"fast-save-{i}-{time.time_ns()}")
            page.write_text(good.replace("</template>", f"<p>{markers[-1]}</p>\n</template>", 1))
            time.sleep(rng.uniform(0, 0.03))
        wait_until(lambda: markers[-1].encode() in installed.read_bytes(), 60, "the last save in the install")
        time.sleep(1.0)  # the backstop's events of the last build come and go
    finally:
        done.set()
        watcher.join(timeout=10)

    assert markers[-1].encode() in installed.read_bytes()
    assert _one_manifest(install, BUNDLE)
    assert len(seen) >= 2, "the initial install and at least the last one"
    for checksum, (bundle, manifest) in seen.items():
        # One Vite wrote whole: its fingerprint is the one installed beside
        # it, it ends with the style injector Vite writes last, it parses,
        # and it holds one save's marker (or none: the install before them).
        assert manifest["build"]["checksum"] == checksum and manifest["build"]["size"] == len(bundle)
        assert bundle.endswith(b"})();\n"), bundle[-200:]
        assert sum(m.encode() in bundle for m in markers) <= 1
        check = subprocess.run(["node", "--check", "-"], input=bundle, capture_output=True, timeout=60)
        assert check.returncode == 0, check.stderr
    # The dashboard timed the last install from its save.
    assert "ms after save" in term.screen()
    _quit(term)
