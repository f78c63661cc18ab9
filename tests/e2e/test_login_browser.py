"""The browser login with a real headless Chromium as the user's browser."""
import json
import os
import shlex
import stat
import subprocess
import time

import harness
from fake_portal import FakePortal
from norvane_test import BIN


def test_login_through_headless_chromium_then_whoami(tmp_path):
    chromium = harness.ensure_chromium()
    home = tmp_path / "home"
    home.mkdir()
    page = tmp_path / "page.html"
    flags = [f for f in harness.CHROMIUM_FLAGS if f != "--headless"]
    command = [chromium, "--headless=new", *flags, f"--user-data-dir={tmp_path / 'profile'}",
               "--virtual-time-budget=5000", "--dump-dom"]
    # BROWSER gets the address as its last argument; the wrapper keeps the
    # page Chromium ends up showing, since the tool discards its output.
    browser = tmp_path / "chromium-browser"
    browser.write_text("#!/bin/sh\n"
                       f"{shlex.join(command)} \"$1\" > {page}.part 2>/dev/null\n"
                       f"mv {page}.part {page}\n")
    browser.chmod(0o755)
    env = {**os.environ, "HOME": str(home), "BROWSER": str(browser), "NORVANE_TOKEN": ""}

    with FakePortal() as portal:
        portal.login_query = {"token": "chromium-token"}
        r = subprocess.run([BIN, "login", "--portal", portal.url], env=env, capture_output=True, text=True,
                           timeout=300, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.endswith("\n\n✓ Logged in as Ada\n")

        deadline = time.monotonic() + 120
        while not page.exists():
            assert time.monotonic() < deadline, "Chromium showed no page"
            time.sleep(0.1)
        dom = page.read_text()
        assert "Logged In!" in dom, dom[-2000:]
        assert "You can close this window and return to your terminal." in dom
        # Chromium went through the portal's login page to the callback.
        assert len(portal.seen("/api/auth/cli-login")) == 1

        creds = home / ".norvane" / "credentials.json"
        assert stat.S_IMODE(creds.stat().st_mode) == 0o600
        assert json.loads(creds.read_text())["token"] == "chromium-token"

        who = subprocess.run([BIN, "whoami"], env=env, capture_output=True, text=True, timeout=120)
        assert (who.returncode, who.stdout) == (0, f"✓ Logged in as Ada (ada@example.com) on {portal.url}\n")
