"""Interrupting `norvane build` with real npm (npx) and Vite: ctrl+c on a terminal,
SIGTERM or SIGINT to the tool alone. The whole chain (npm exec, node vite,
esbuild, a hook's shell and its sleep) ends within 5 s, the build fails with
its error line, and nothing writes into the project afterwards."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from norvane_test import BIN
from tmux_session import TmuxSession

# How long the slow plugin waits before it writes its marker.
PLUGIN_WAIT = 6

SLOW_CONFIG = f"""import {{ createSpaceBuildConfig }} from '@norvane-space/cli/vite'
import {{ writeFileSync }} from 'node:fs'

const config = createSpaceBuildConfig('demo-notes')
config.plugins.push({{
  name: 'slow',
  async buildStart() {{
    // Only a harder signal than ctrl+c ends this Vite.
    if (process.env.SLOW_PLUGIN_IGNORES_INT) process.on('SIGINT', () => {{}})
    writeFileSync('plugin-started', String(process.pid))
    await new Promise((resolve) => setTimeout(resolve, {PLUGIN_WAIT * 1000}))
    writeFileSync('late-marker', 'written after the wait')
  }},
}})
export default config
"""


def chain_processes(proj):
    """Live processes whose command line or working folder lies in the project."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            try:
                cwd = os.readlink(entry / "cwd")
            except OSError:
                cwd = ""
        except OSError:
            continue
        if str(proj) in cmdline or cwd == str(proj) or cwd.startswith(str(proj) + "/"):
            found.append(f"{entry.name}: {cmdline}")
    return found


def check_nothing_left(proj, marker_due):
    """No process of the chain runs, and the plugin's marker never appears."""
    assert chain_processes(proj) == []
    time.sleep(max(0.0, marker_due - time.monotonic()) + 1)
    assert not (proj / "late-marker").exists(), "Vite went on after the tool had ended"
    assert chain_processes(proj) == []


def wait_for(path, proc=None, timeout=120):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        assert proc is None or proc.poll() is None, proc.communicate()
        time.sleep(0.05)


@pytest.fixture
def slow_space(make_space):
    proj = make_space()
    (proj / "vite.config.ts").write_text(SLOW_CONFIG)
    return proj


def start_build(proj, env):
    return subprocess.Popen([BIN, "build"], cwd=proj, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


@pytest.mark.parametrize("ignores_int", [False, True], ids=["vite-waits", "vite-ignores-ctrl-c"])
def test_ctrl_c_under_the_spinner(slow_space, e2e_env, tmp_path, ignores_int):
    env = dict(e2e_env, **({"SLOW_PLUGIN_IGNORES_INT": "1"} if ignores_int else {}))
    term = TmuxSession(cwd=tmp_path, env=env)
    try:
        term.run("sh", "-c", f"cd '{slow_space}' && exec '{BIN}' build")
        wait_for(slow_space / "plugin-started")
        marker_due = time.monotonic() + PLUGIN_WAIT
        time.sleep(0.3)
        sent = time.monotonic()
        term.keys("C-c")
        code, screen = term.wait_exit(timeout=30)
        took = time.monotonic() - sent
    finally:
        term.kill()
    assert code == 1, screen
    assert "✗ Building space... — failed: interrupted\n✗ interrupted" in screen
    assert took < 5, f"the build took {took:.1f}s to end"
    check_nothing_left(slow_space, marker_due)


def test_sigterm_without_a_terminal(slow_space, e2e_env):
    proc = start_build(slow_space, dict(e2e_env, SLOW_PLUGIN_IGNORES_INT="1"))
    wait_for(slow_space / "plugin-started", proc)
    marker_due = time.monotonic() + PLUGIN_WAIT
    sent = time.monotonic()
    os.kill(proc.pid, signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    took = time.monotonic() - sent
    assert proc.returncode == 1, out + err
    failed, error = out.splitlines()[-2:]
    assert failed.startswith("✗ Building space... — failed: ")
    assert error == "✗ " + failed.removeprefix("✗ Building space... — failed: ")
    assert "✓" not in out.replace("✓ built in", "")
    assert took < 5, f"the build took {took:.1f}s to end"
    check_nothing_left(slow_space, marker_due)


@pytest.mark.parametrize("sig,message", [(signal.SIGTERM, "signal: terminated"), (signal.SIGINT, "signal: interrupt")])
def test_signal_during_a_sleeping_prebuild_hook(slow_space, e2e_env, sig, message):
    manifest_path = slow_space / "space.manifest.json"
    manifest = json.loads(manifest_path.read_text())
    manifest["hooks"] = {"preBuild": "echo $$ > hook-started; sleep 1234; echo late > late-marker"}
    manifest_path.write_text(json.dumps(manifest, indent=2) + "\n")
    proc = start_build(slow_space, e2e_env)
    wait_for(slow_space / "hook-started", proc)
    time.sleep(0.2)
    sent = time.monotonic()
    os.kill(proc.pid, sig)  # the tool alone, not its group
    out, err = proc.communicate(timeout=30)
    took = time.monotonic() - sent
    assert proc.returncode == 1, out + err
    assert out.splitlines()[-1] == f"✗ preBuild hook failed: {message}"
    assert "Building space" not in out
    assert took < 5, f"the build took {took:.1f}s to end"
    check_nothing_left(slow_space, time.monotonic())
