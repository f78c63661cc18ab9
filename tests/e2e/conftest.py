"""End-to-end fixtures: the real binary with real npm, Vite and headless Chromium.

Expensive things happen once per run, for all workers: packing the two
JavaScript packages (the tool's own and the sdk stand-in) and installing the
fixture project's dependencies into a cache project. Each test then gets a
fresh copy of the project, with node_modules copied from the cache or left
for the build to install from the warm npm cache."""
import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
sys.path.insert(0, str(SUPPORT / "host"))
import harness  # noqa: E402
import time_limit  # noqa: E402
from norvane_test import BIN  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
SPACE_BASIC = FIXTURES / "space-basic"
SPACE_BASIC_ID = "demo-notes"

# A test that hangs fails alone; the first setup installs packages with npm.
pytest_runtest_setup = pytest_runtest_call = pytest_runtest_teardown = time_limit.hook(900)


@pytest.fixture(scope="session")
def e2e_root(tmp_path_factory):
    return tmp_path_factory.mktemp("e2e")


@pytest.fixture(scope="session")
def shared_root(tmp_path_factory):
    """A folder that every pytest-xdist worker of this run sees (the run's own when there are none)."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


@pytest.fixture(scope="session")
def shared_install(shared_root):
    """The packed tarballs and the installed fixture project, made once per run for all workers.

    The first worker to take the lock packs and installs; the others wait for
    it and reuse its files, so that a run makes one npm install, not one per
    worker."""
    done = shared_root / "e2e-install.json"
    with open(shared_root / "e2e-install.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not done.exists():
            harness.ensure_node()
            work = pathlib.Path(tempfile.mkdtemp(prefix="e2e-install-", dir=shared_root))
            packs = work / "packs"
            tarballs = {
                "@norvane-space/cli": str(harness.pack(harness.CLI_PACKAGE, packs)),
                "@norvane-space/sdk": str(harness.pack(harness.SDK_PACKAGE, packs)),
            }
            cache = work / "deps-cache"
            shutil.copytree(SPACE_BASIC, cache)
            harness.point_vendor_packages(cache, tarballs)
            started = time.monotonic()
            harness.run_checked(["npm", "install", "--prefer-offline", "--no-audit", "--no-fund"], cwd=cache,
                                timeout=600)
            print(f"\nnpm install of the fixture project: {time.monotonic() - started:.1f}s", file=sys.stderr)
            tmp = done.with_suffix(".tmp")
            tmp.write_text(json.dumps({"tarballs": tarballs, "cache": str(cache)}))
            tmp.rename(done)
    data = json.loads(done.read_text())
    return {name: pathlib.Path(tgz) for name, tgz in data["tarballs"].items()}, pathlib.Path(data["cache"])


@pytest.fixture(scope="session")
def tarballs(shared_install):
    """The tool's npm package and the sdk stand-in, packed under names unique to this run."""
    return shared_install[0]


@pytest.fixture(scope="session")
def deps_cache(shared_install):
    """The fixture project with its dependencies installed once; later copies reuse them."""
    return shared_install[1]


@pytest.fixture
def make_space(tmp_path, deps_cache, tarballs):
    """Returns a function that lays out a fresh copy of the fixture project.

    with_modules=True copies node_modules from the cache (cp -a); otherwise the
    project carries only the lock file, and the build's npm install has to run."""
    def make(name="proj", with_modules=True):
        proj = tmp_path / name
        shutil.copytree(SPACE_BASIC, proj)
        harness.point_vendor_packages(proj, tarballs)
        shutil.copy(deps_cache / "package-lock.json", proj / "package-lock.json")
        if with_modules:
            subprocess.run(["cp", "-a", str(deps_cache / "node_modules"), str(proj / "node_modules")], check=True)
        return proj
    return make


@pytest.fixture
def e2e_env(tmp_path):
    """Environment for the real binary and npm: HOME and TMPDIR in the test's temp dir, the shared npm cache."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = harness.npm_env()
    env.update({"HOME": str(home), "TMPDIR": str(tmp_path), "NO_COLOR": "1"})
    return env


@pytest.fixture(scope="session")
def host_server(e2e_root):
    """The loopback server for host pages, with Chromium ready to load them."""
    harness.ensure_chromium()
    server = harness.HostServer(e2e_root / "host")
    yield server
    server.close()


@pytest.fixture
def mount_space(host_server):
    """mount_space(bundle, space_id, node_modules, route='', loads=1) → the host page's report (harness.mount)."""
    def mount(bundle, space_id, node_modules, route="", loads=1, screenshot=None):
        return harness.mount(host_server, bundle, space_id, node_modules, route=route, loads=loads,
                             screenshot=screenshot)
    return mount


def _run_norvane(*args, cwd, env, timeout=600):
    return subprocess.run([BIN, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def norvane():
    """norvane(*args, cwd=..., env=...) runs the real binary; returns the CompletedProcess with text output."""
    return _run_norvane


@pytest.fixture(scope="session")
def norvane_session():
    """The same runner, for session-scoped fixtures."""
    return _run_norvane
