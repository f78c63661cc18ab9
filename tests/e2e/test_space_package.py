"""The tool's npm package on its own: the Vite configuration a space project
imports (run with the project's real Vite) and the launcher that runs the
native executable."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

import harness
from norvane_test import BIN
from space_checks import FIXTURE_BUNDLE as BUNDLE, FIXTURE_ID as SPACE_ID, check_fixture_home, \
    check_fixture_notes, files_under

# What the build writes into src/entry.ts for the fixture's two pages.
ENTRY = """// Auto-generated entry — do not edit manually
// Generated from space.manifest.json
import IndexPage from './pages/index.vue'
import NotesPage from './pages/notes.vue'

const spaceExport = {
  pages: {
    '': IndexPage,
    'notes': NotesPage,
  },
}

export default spaceExport
"""


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def space(make_space):
    proj = make_space()
    (proj / "src" / "entry.ts").write_text(ENTRY)
    return proj


def test_build_writes_one_self_contained_script_that_mounts(space, e2e_env, mount_space):
    dist = space / "dist"
    (dist / "brain").mkdir(parents=True)
    (dist / "brain" / "agent.brain").write_text("kept")
    (dist / "notes.txt").write_text("kept")
    (space / "public").mkdir()
    (space / "public" / "robots.txt").write_text("public files are not part of a space")

    proc = harness.run_checked(["npx", "vite", "build"], cwd=space, env=e2e_env)
    assert "✓ built in" in proc.stdout

    # One new file; nothing else written, nothing deleted, no CSS file, no public copy.
    assert files_under(dist) == sorted([BUNDLE, "brain/agent.brain", "notes.txt"])
    code = (dist / BUNDLE).read_text()
    assert code.startswith("var NorvaneSpace_demo_notes=")
    assert "process.env" not in code
    # The shared packages come from the host's globals, not from the bundle.
    assert "})({},Vue,Pinia,VueUse);" in code or "})({},Vue,VueUse,Pinia);" in code
    # Vue's runtime alone is over 60 kB minified; the space's own code is a few kB.
    assert len(code) < 15_000

    check_fixture_home(mount_space(dist / BUNDLE, SPACE_ID, space / "node_modules"))
    # Run again, as the host does after a reinstall: one style element, still mountable.
    check_fixture_home(mount_space(dist / BUNDLE, SPACE_ID, space / "node_modules", loads=3))

    # The second page uses Pinia, VueUse and the sdk's context from the host.
    check_fixture_notes(mount_space(dist / BUNDLE, SPACE_ID, space / "node_modules", route="notes"))


def test_watch_build_keeps_a_single_script_across_rebuilds(space, e2e_env, mount_space, tmp_path):
    bundle = space / "dist" / BUNDLE
    page = space / "src" / "pages" / "index.vue"
    good = page.read_text()
    log_path = tmp_path / "watch.log"

    def bundle_has(*needles):
        # Vite rewrites the file in place: a read may catch it half written.
        text = bundle.read_bytes().decode("utf-8", "replace") if bundle.exists() else ""
        return all(n in text for n in needles)

    with harness.process_group(["npx", "vite", "build", "--watch"], space, e2e_env, log_path) as proc:
        wait_for(lambda: bundle_has("space-style-demo-notes"), 90, "the first build")
        page.write_text(good.replace(">Demo Notes</h1>", ">Demo Notes, rebuilt</h1>"))
        # The rebuild is complete once the styles are appended to the script.
        wait_for(lambda: bundle_has("Demo Notes, rebuilt", "space-style-demo-notes"), 60, "the rebuild")

        # A broken page fails that rebuild only: the last good bundle stays, the watcher runs on.
        page.write_text("<template><h1>broken</div></template>\n")
        wait_for(lambda: "Invalid end tag" in log_path.read_text(), 60, "the failed rebuild")
        assert proc.poll() is None
        kept = bundle.read_text()
        assert "Demo Notes, rebuilt" in kept and "space-style-demo-notes" in kept and "broken" not in kept
        page.write_text(good.replace(">Demo Notes</h1>", ">Demo Notes, repaired</h1>"))
        wait_for(lambda: bundle_has("Demo Notes, repaired", "space-style-demo-notes"), 60, "the repaired rebuild")
        assert files_under(space / "dist") == [BUNDLE]
    assert log_path.read_text().count("built in") >= 3
    check_fixture_home(mount_space(bundle, SPACE_ID, space / "node_modules"), heading="Demo Notes, repaired")


@pytest.mark.parametrize("name", ["bad name", "", "a.b", "x/../y"])
def test_space_name_that_cannot_name_a_global_is_rejected(space, e2e_env, name):
    (space / "vite.config.ts").write_text(
        "import { createSpaceBuildConfig } from '@norvane-space/cli/vite'\n"
        f"export default createSpaceBuildConfig({name!r})\n")
    proc = subprocess.run(["npx", "vite", "build"], cwd=space, env=e2e_env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode != 0
    assert "invalid space name" in proc.stdout + proc.stderr
    assert not (space / "dist").exists()


# The launcher: node_modules/.bin/norvane from the installed package.

def launcher_env(e2e_env, *path_dirs):
    node_dir = os.path.dirname(shutil.which("node"))
    return dict(e2e_env, PATH=os.pathsep.join([*map(str, path_dirs), node_dir]))


# This machine's platform package, as node names the platform.
PLATFORM_PACKAGE = "cli-linux-" + {"x86_64": "x64", "aarch64": "arm64"}[os.uname().machine]


def write_native(space, script, platform_package=PLATFORM_PACKAGE, executable="norvane"):
    """A stand-in for a platform package (this machine's by default), whose executable is script."""
    package = space / "node_modules" / "@norvane-space" / platform_package
    (package / "bin").mkdir(parents=True, exist_ok=True)
    (package / "package.json").write_text(json.dumps({"name": f"@norvane-space/{platform_package}",
                                                      "version": "0.0.1"}))
    native = package / "bin" / executable
    native.write_text(script)
    native.chmod(0o755)
    return native


def test_launcher_runs_the_native_executable_from_path(space, e2e_env):
    launcher = space / "node_modules" / ".bin" / "norvane"
    env = launcher_env(e2e_env, space / "node_modules" / ".bin", os.path.dirname(BIN))
    for args in (["version"], ["no-such-command"], ["--help"]):
        direct = subprocess.run([BIN, *args], cwd=space, env=env, capture_output=True, text=True, timeout=30)
        via = subprocess.run([str(launcher), *args], cwd=space, env=env, capture_output=True, text=True,
                             timeout=30)
        assert (via.returncode, via.stdout, via.stderr) == (direct.returncode, direct.stdout, direct.stderr), args
    assert subprocess.run([str(launcher), "version"], env=env, capture_output=True, text=True).stdout.strip()


@pytest.mark.parametrize("script, args, code, out", [
    ("#!/bin/sh\necho \"native: $*\"\nexit 7\n", ["build", "--entry-only", "a b"], 7, "native: build --entry-only a b\n"),
    ("#!/bin/sh\ncat\n", [], 0, "from stdin\n"),
])
def test_launcher_prefers_the_packaged_native_executable(space, e2e_env, script, args, code, out):
    write_native(space, script)
    env = launcher_env(e2e_env, os.path.dirname(BIN))
    proc = subprocess.run([str(space / "node_modules" / ".bin" / "norvane"), *args], env=env, input="from stdin\n",
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout) == (code, out)


def test_launcher_without_native_executable_fails_without_running_itself(space, e2e_env, tmp_path):
    # A second launcher copy on PATH, as a global install would put it there.
    other = tmp_path / "global-bin"
    other.mkdir()
    (other / "norvane").symlink_to(space / "node_modules" / "@norvane-space" / "cli" / "bin" / "norvane.js")
    env = launcher_env(e2e_env, space / "node_modules" / ".bin", other)
    proc = subprocess.run([str(space / "node_modules" / ".bin" / "norvane"), "version"], env=env,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert "native executable was not found" in proc.stderr


def test_launcher_passes_termination_on_and_returns_the_child_status(space, e2e_env, tmp_path):
    ready = tmp_path / "ready"
    write_native(space, f"#!/bin/sh\ntrap 'echo got-term; exit 42' TERM\ntouch {ready}\n"
                 "while :; do sleep 0.1; done\n")
    env = launcher_env(e2e_env)
    proc = subprocess.Popen([str(space / "node_modules" / ".bin" / "norvane")], env=env, stdout=subprocess.PIPE,
                            text=True)
    try:
        wait_for(ready.exists, 20, "the native child")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert (proc.returncode, out) == (42, "got-term\n")


# Node made to see another machine: a preload that replaces process.platform,
# process.arch and the C library the process report names.
FAKE_MACHINE = """
const [platform, arch, glibc] = process.env.FAKE_MACHINE.split(' ')
Object.defineProperty(process, 'platform', { value: platform })
Object.defineProperty(process, 'arch', { value: arch })
const real = process.report.getReport.bind(process.report)
process.report.getReport = () => {
  const report = real()
  if (glibc === 'none') delete report.header.glibcVersionRuntime
  return report
}
"""


@pytest.mark.parametrize("machine, shown", [
    ("darwin arm64 none", "darwin-arm64"),
    ("win32 arm64 none", "win32-arm64"),
    ("linux ia32 2.36", "linux-ia32"),
])
def test_launcher_on_an_unsupported_machine_says_so_in_one_line(space, e2e_env, tmp_path, machine, shown):
    ran = tmp_path / "ran"
    write_native(space, f"#!/bin/sh\ntouch {ran}\n")
    env = fake_machine_env(e2e_env, tmp_path, machine)
    proc = subprocess.run([str(space / "node_modules" / ".bin" / "norvane"), "version"], env=env,
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (
        f"norvane: no prebuilt executable for {shown}; supported: linux-x64 and linux-arm64 (any distribution), "
        "win32-x64; "
        "elsewhere build it from source (cmake -S . -B build -G Ninja && ninja -C build) "
        "and put build/norvane on PATH\n")
    assert not ran.exists()


@pytest.mark.parametrize("machine, package", [
    ("linux x64 none", "cli-linux-x64"),
    ("linux arm64 none", "cli-linux-arm64"),
])
def test_launcher_on_musl_runs_the_static_linux_executable(space, e2e_env, tmp_path, machine, package):
    # The Linux executables are static: a machine without glibc (Alpine) runs them too.
    write_native(space, '#!/bin/sh\necho "linux package: $*"\n', package)
    env = fake_machine_env(e2e_env, tmp_path, machine)
    proc = subprocess.run([str(space / "node_modules" / ".bin" / "norvane"), "version"], env=env,
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "linux package: version\n", "")


def fake_machine_env(e2e_env, tmp_path, machine):
    """The launcher's environment with node seeing `machine` ("<os> <cpu> <glibc version or none>")."""
    preload = tmp_path / "fake-machine.cjs"
    preload.write_text(FAKE_MACHINE)
    return dict(launcher_env(e2e_env), FAKE_MACHINE=machine, NODE_OPTIONS=f"--require {preload}")


def test_launcher_on_windows_runs_norvane_exe_of_the_windows_package(space, e2e_env, tmp_path):
    # This machine's package is installed too: on win32 x64 it is never the one.
    write_native(space, "#!/bin/sh\necho linux package\n")
    write_native(space, '#!/bin/sh\necho "windows package: $*"\n', "cli-win32-x64", "norvane.exe")
    env = fake_machine_env(e2e_env, tmp_path, "win32 x64 none")
    proc = subprocess.run([str(space / "node_modules" / ".bin" / "norvane"), "version", "--x"], env=env,
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "windows package: version --x\n", "")


def test_install_step_on_windows_keeps_the_launcher(space, e2e_env, tmp_path):
    # npm's command on Windows runs node on the launcher's path, so no link replaces it there.
    package = space / "node_modules" / "@norvane-space" / "cli"
    write_native(space, "#!/bin/sh\necho norvane v9.9.9\n", "cli-win32-x64", "norvane.exe")
    harness.run_checked(["node", "install.js"], cwd=package, env=fake_machine_env(e2e_env, tmp_path, "win32 x64 none"))
    assert not (package / "bin" / "norvane.js").is_symlink()
    assert os.listdir(package / "bin") == ["norvane.js"]


@pytest.mark.parametrize("script, linked", [
    ("#!/bin/sh\necho norvane v9.9.9\n", True),
    # An executable that cannot start here keeps the launcher, whose error says why.
    ("#!/bin/sh\necho 'cannot load' >&2\nexit 127\n", False),
    ("#!/bin/sh\necho something else\n", False),
])
def test_install_step_links_the_native_executable_behind_the_command(space, e2e_env, script, linked):
    package = space / "node_modules" / "@norvane-space" / "cli"
    launcher = package / "bin" / "norvane.js"
    native = write_native(space, script)
    # The launcher as shipped: the install step of the cached install found no platform package.
    assert not launcher.is_symlink()
    harness.run_checked(["node", "install.js"], cwd=package, env=launcher_env(e2e_env))
    assert launcher.is_symlink() == linked
    command = space / "node_modules" / ".bin" / "norvane"
    assert command.resolve() == (native.resolve() if linked else launcher.resolve())
    assert os.listdir(package / "bin") == ["norvane.js"]


def test_install_step_without_platform_package_changes_nothing(space, e2e_env):
    package = space / "node_modules" / "@norvane-space" / "cli"
    before = (package / "bin" / "norvane.js").read_bytes()
    harness.run_checked(["node", "install.js"], cwd=package, env=launcher_env(e2e_env))
    assert not (package / "bin" / "norvane.js").is_symlink()
    assert (package / "bin" / "norvane.js").read_bytes() == before
