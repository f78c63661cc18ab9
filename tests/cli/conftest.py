"""Shared fixtures: run the real binary in a temporary project folder."""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import time_limit  # noqa: E402
from norvane_test import BIN, run  # noqa: E402,F401
from tmux_session import TmuxSession  # noqa: E402

# A test that hangs fails alone within minutes, sanitizer builds included.
pytest_runtest_setup = pytest_runtest_call = pytest_runtest_teardown = time_limit.hook(300)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a case that takes a minute by design (a time limit it checks)")


def pytest_collection_modifyitems(items):
    """The slow cases first: started last, one alone would be the tail of the whole run."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


# A test-only program that runs the spinner and the prompt on their own.
DRIVER = str(pathlib.Path(BIN).parent / "tui_driver")


@pytest.fixture
def term(tmp_path):
    """A shell on a real terminal (tmux), in the test's temp dir."""
    assert os.access(DRIVER, os.X_OK), f"missing test driver {DRIVER}"
    session = TmuxSession(cwd=tmp_path)
    yield session
    session.kill()


@pytest.fixture
def project(tmp_path, monkeypatch):
    """An empty project folder with HOME and TMPDIR inside the test's temp dir."""
    home = tmp_path / "home"
    home.mkdir()
    proj = tmp_path / "proj"
    proj.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.delenv("NO_COLOR", raising=False)
    return proj


@pytest.fixture
def small_disk():
    """Mounts a small tmpfs on a folder (root only) and fills it up to `leave` bytes."""
    mounted = []

    def mount(folder, size="512k", leave=8192):
        if os.geteuid() != 0:
            pytest.skip("mounting a tmpfs needs root")
        folder.mkdir(parents=True, exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                          capture_output=True).returncode != 0:
            pytest.skip("cannot mount a tmpfs here")
        mounted.append(folder)

        def fill():
            st = os.statvfs(folder)
            (folder / ".filler").write_bytes(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
        return fill

    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=False)
