"""Fixtures of the Windows journey: the shipped norvane.exe, Windows Node.js and
npm under Wine, and a loopback registry holding the tool's packages.

Run by the Wine stage of scripts/test.sh with NORVANE_BIN naming norvane.exe
and WINEPREFIX a prefix of the stage's own; one npm cache (the Linux user's)
serves every install."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
sys.path.insert(0, str(SUPPORT / "host"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import harness  # noqa: E402
import time_limit  # noqa: E402
import verdaccio  # noqa: E402
from norvane_test import BIN, SOURCE_DIR, project_version  # noqa: E402
from windows_node import WindowsNode  # noqa: E402

# Installs through Wine are slow; a hang still fails alone.
pytest_runtest_setup = pytest_runtest_call = pytest_runtest_teardown = time_limit.hook(900)

SCOPE = "@norvane-space"
# Downloads kept between runs, outside the checkout (as a CI cache would).
DOWNLOADS = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "norvane" / "wine-node"


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("windows")


@pytest.fixture(scope="session")
def win(work):
    assert BIN.endswith(".exe"), "NORVANE_BIN must name the Windows build's norvane.exe"
    prefix = os.environ.get("WINEPREFIX")
    assert prefix, "WINEPREFIX must name the stage's own Wine prefix"
    harness.ensure_node()
    return WindowsNode(work, prefix, DOWNLOADS, harness.npm_env(), harness.real_npm_cache())


def _set_version(package, version):
    path = package / "package.json"
    manifest = json.loads(path.read_text())
    manifest["version"] = version
    path.write_text(json.dumps(manifest, indent=2) + "\n")


@pytest.fixture(scope="session")
def registry(work):
    """Verdaccio holding the tool's packages as published: the main package, the
    win32-x64 one with norvane.exe under test, and stand-ins of the Linux ones."""
    script = verdaccio.ensure_installed(pathlib.Path(BIN).parent / "e2e-cache" / "verdaccio")
    server = verdaccio.Verdaccio(script, work / "verdaccio")
    try:
        out = work / "packages"
        proc = subprocess.run(
            [str(SOURCE_DIR / "scripts" / "package-npm.sh"), "--platforms", "win32-x64",
             "--native", f"win32-x64={pathlib.Path(BIN).parent}", "--out", str(out)],
            capture_output=True, text=True, env=harness.npm_env(), timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        for line in proc.stdout.splitlines():
            if line.endswith(".tgz"):
                server.publish(line, harness.npm_env())
        for platform in ("linux-x64", "linux-arm64"):
            package = out / f"stand-in-{platform}"
            shutil.copytree(SOURCE_DIR / "npm" / f"cli-{platform}", package)
            (package / "bin").mkdir()
            (package / "bin" / "norvane").write_text("#!/bin/sh\nexit 1\n")
            _set_version(package, project_version())
            server.publish(package, harness.npm_env())
        yield server
    finally:
        server.close()


@pytest.fixture(scope="session")
def user_npmrc(win, registry):
    """The user's npm configuration: the tool's scope from the loopback registry,
    everything else from npm's usual one (through the shared cache)."""
    npmrc = win.profile / ".npmrc"
    npmrc.write_text(f"{SCOPE}:registry={registry.url}\n{registry.npmrc.read_text()}")
    return npmrc


@pytest.fixture(scope="session")
def vendor_tarballs(work):
    """The project's vendor packages, packed as the Linux e2e suite packs them."""
    packs = work / "packs"
    return {
        "@norvane-space/cli": harness.pack(harness.CLI_PACKAGE, packs),
        "@norvane-space/sdk": harness.pack(harness.SDK_PACKAGE, packs),
    }
