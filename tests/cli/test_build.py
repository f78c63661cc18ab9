"""`norvane build` with stand-ins for bun, node, npm and npx on a controlled PATH."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from norvane_test import BIN, SOURCE_DIR, UNDER_WINE, install_local_vite, install_tool, linux_path, run

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"

MANIFEST = {
    "id": "demo",
    "name": "Demo",
    "version": "0.1.0",
    "pages": [{"path": "", "label": "Home"}, {"path": "task-list", "label": "Tasks"}],
}


def write_manifest(proj, **extra):
    data = dict(MANIFEST, **extra)
    (proj / "space.manifest.json").write_text(json.dumps(data, indent=2), encoding="utf-8")


@pytest.fixture
def space(project, tmp_path):
    """A project with a manifest, and a shim bin folder to fill with `tools(...)`."""
    write_manifest(project)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sh").symlink_to("/bin/sh")
    log = tmp_path / "calls.jsonl"

    class Space:
        root = project
        bin = bin_dir

        def tools(self, *names):
            for n in names:
                install_tool(bin_dir, n, SHIM)
            return self

        def build(self, *args, **env):
            full = {"PATH": str(bin_dir), "SHIM_LOG": str(log)}
            full.update(env)
            return run("build", *args, cwd=project, env=full)

        def calls(self):
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines()]

        def commands(self):
            # Paths among the arguments in their Linux form (Windows builds under Wine pass Z: paths).
            return [" ".join([c["name"], *map(linux_path, c["args"])]) for c in self.calls()]

    return Space()


def lines(text):
    return text.splitlines()


def spinner_failure(message):
    """The last two lines of a build that failed under the spinner."""
    return [f"✗ Building space... — failed: {message}", f"✗ {message}"]


def test_node_build_end_to_end(space):
    r = space.tools("node", "npm", "npx").build()
    assert r.returncode == 0, r.stdout + r.stderr
    assert lines(r.stdout) == [
        "● Using node v20.0.0",
        "  Installing dependencies (npm install)...",
        "npm install done",
        "● Building space...",
        "vite v6.0.0 building for production...",
        "✓ built in 12ms",
        "✓ Building space...",
    ]
    assert r.stderr == ""
    assert space.commands() == ["node --version", "npm install", "npx vite build"]
    assert all(c["cwd"] == str(space.root) for c in space.calls())
    assert (space.root / "src" / "entry.ts").read_text().count("import ") == 2

    bundle = (space.root / "dist" / "space-demo.iife.js").read_bytes()
    out = json.loads((space.root / "dist" / "manifest.json").read_text())
    assert out["build"]["checksum"] == hashlib.sha256(bundle).hexdigest()
    assert out["build"]["size"] == len(bundle)
    assert out["build"]["hostApiVersion"] == "0.2.0"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", out["build"]["builtAt"])
    assert list(out["build"]) == ["checksum", "size", "hostApiVersion", "builtAt"]
    assert out["id"] == "demo" and out["pages"][1]["path"] == "task-list"
    assert not (space.root / "dist" / "brain").exists()


def test_bun_preferred_over_node(space):
    r = space.tools("bun", "node", "npm", "npx").build(SHIM_VERSION_BUN="1.2.3\n\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert lines(r.stdout)[:2] == ["● Using bun 1.2.3", "  Installing dependencies (bun install)..."]
    assert space.commands() == ["bun --version", "bun install", "bun run vite build"]


@pytest.mark.parametrize("tools, runtime", [(("node", "npm", "npx"), "node"), (("bun", "node", "npm", "npx"), "bun")])
def test_the_projects_own_vite_runs_through_the_runtime(space, tools, runtime):
    script = install_local_vite(space.root)
    r = space.tools(*tools).build()
    assert r.returncode == 0, r.stdout + r.stderr
    # No launcher in between: the runtime runs Vite's own script, in the project.
    assert space.commands() == [f"{runtime} --version", f"{runtime} {script} build"]
    assert all(c["cwd"] == str(space.root) for c in space.calls())
    assert lines(r.stdout)[-3:] == ["vite v6.0.0 building for production...", "✓ built in 12ms", "✓ Building space..."]
    assert json.loads((space.root / "dist" / "manifest.json").read_text())["build"]["size"] > 0


@pytest.mark.parametrize("layout, direct", [
    # pnpm keeps packages in its store under node_modules/.pnpm and links them: still the project's own.
    ("pnpm", True),
    # A Vite linked in from a folder outside the project is left to the launcher.
    ("outside", False),
    # A package that names no script of its own, or one without the launcher an install puts in .bin.
    ("no-bin", False),
    ("other-bin", False),
    ("no-launcher", False),
])
def test_which_local_vite_runs_directly(space, tmp_path, layout, direct):
    package_dir = {"pnpm": space.root / "node_modules" / ".pnpm" / "vite@6.0.0" / "node_modules" / "vite",
                   "outside": tmp_path / "elsewhere" / "vite"}.get(layout)
    bins = {"no-bin": None, "other-bin": {"vitest": "bin/vite.js"}}
    script = install_local_vite(space.root, package_dir=package_dir,
                                bin_field=bins.get(layout, {"vite": "bin/vite.js"}), launcher=layout != "no-launcher")
    r = space.tools("node", "npm", "npx").build()
    assert r.returncode == 0, r.stdout + r.stderr
    assert space.commands()[-1] == (f"node {script} build" if direct else "npx vite build")


@pytest.mark.skipif(UNDER_WINE or not shutil.which("node"), reason="needs node on this machine")
def test_real_node_runs_the_local_vite_with_the_tools_arguments_and_environment(space):
    install_local_vite(space.root)
    install_tool(space.bin, "node", shutil.which("node"))
    r = space.build(NORVANE_TEST_PROBE="passed on")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "local vite build" in lines(r.stdout)
    call = json.loads((space.root / "vite-call.json").read_text())
    script = space.root / "node_modules" / "vite" / "bin" / "vite.js"
    assert call == {"argv": [str(script), "build"], "cwd": str(space.root), "probe": "passed on"}
    bundle = (space.root / "dist" / "space-demo.iife.js").read_bytes()
    out = json.loads((space.root / "dist" / "manifest.json").read_text())
    assert out["build"]["checksum"] == hashlib.sha256(bundle).hexdigest()


def test_version_unknown_when_runtime_cannot_tell(space):
    (space.bin / "node").write_text("#!/bin/sh\nexit 2\n")
    (space.bin / "node").chmod(0o755)
    r = space.tools("npm", "npx").build()
    assert r.returncode == 0
    assert lines(r.stdout)[0] == "● Using node unknown"


@pytest.mark.parametrize("kind", ["folder", "file"])
def test_present_node_modules_skips_install(space, kind):
    target = space.root / "node_modules"
    target.mkdir() if kind == "folder" else target.write_text("")
    r = space.tools("node", "npm", "npx").build()
    assert r.returncode == 0
    assert "Installing dependencies" not in r.stdout
    assert space.commands() == ["node --version", "npx vite build"]


def test_no_runtime(space):
    r = space.tools("npm", "npx").build()
    assert (r.returncode, lines(r.stdout)) == (1, ["✗ neither bun nor node found in PATH — install one to continue"])
    assert (space.root / "src" / "entry.ts").exists()


def test_no_manifest_and_bad_manifest(space):
    (space.root / "space.manifest.json").unlink()
    r = space.tools("node").build()
    assert (r.returncode, r.stdout, r.stderr) == (1, "✗ No space.manifest.json found in current directory\n"
                                                  "  Run it in a space project, or name one with --path DIR.\n", "")
    (space.root / "space.manifest.json").write_text("{not json")
    r = space.tools().build()
    assert r.returncode == 1
    assert r.stdout.startswith("✗ invalid JSON in space.manifest.json: ")
    assert space.commands() == []


def test_entry_only_needs_no_runtime(space):
    r = space.build("--entry-only", PATH="")
    assert (r.returncode, r.stdout, r.stderr) == (0, "✓ Done (entry only).\n", "")
    assert sorted(p.name for p in space.root.rglob("*")) == ["entry.ts", "space.manifest.json", "src"]
    assert run("space", "build", "--entry-only", cwd=space.root, env={"PATH": ""}).returncode == 0


def test_entry_not_writable(space):
    (space.root / "src").write_text("a file in the way")
    r = space.tools("node", "npm", "npx").build()
    assert r.returncode == 1
    assert lines(r.stdout) == [f"✗ Failed to generate entry: failed to create src directory: mkdir {space.root}/src: "
                               "not a directory"]


def test_install_failure(space):
    r = space.tools("node", "npm", "npx").build(SHIM_INSTALL="fail")
    assert r.returncode == 1
    assert lines(r.stdout)[-1] == "✗ Failed to install dependencies: exit status 1"
    assert "install exploded" in r.stderr
    assert "npx vite build" not in space.commands()


def test_hook_lines_and_order(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "echo pre in $(/bin/pwd)", "postBuild": " echo post ",
                                      "preDev": "echo never"})
    r = space.tools("node", "npx").build()
    assert r.returncode == 0, r.stdout + r.stderr
    assert lines(r.stdout) == [
        "● Using node v20.0.0",
        "  Running preBuild hook: echo pre in $(/bin/pwd)",
        f"pre in {space.root}",
        "● Building space...",
        "vite v6.0.0 building for production...",
        "✓ built in 12ms",
        "✓ Building space...",
        "  Running postBuild hook:  echo post ",
        "post",
    ]


def test_blank_hook_is_ignored(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "  \t ", "postBuild": ""})
    r = space.tools("node", "npx").build()
    assert r.returncode == 0
    assert "hook" not in r.stdout


def test_failing_prebuild_stops_before_vite(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "exit 3"})
    r = space.tools("node", "npx").build()
    assert r.returncode == 1
    assert lines(r.stdout)[-2:] == ["  Running preBuild hook: exit 3", "✗ preBuild hook failed: exit status 3"]
    assert space.commands() == ["node --version"]


def test_hooks_start_with_the_default_sigpipe(space):
    # The tool ignores SIGPIPE itself; a hook that did too would never end on
    # a closed pipe, and a shell cannot undo an ignored signal it inherited.
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "kill -PIPE $$; exit 0"})
    r = space.tools("node", "npx").build()
    assert r.returncode == 1
    assert lines(r.stdout)[-1] == "✗ preBuild hook failed: signal: broken pipe"


def test_failing_postbuild_after_complete_dist(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"postBuild": "kill -TERM $$"})
    r = space.tools("node", "npx").build()
    assert r.returncode == 1
    assert lines(r.stdout)[-3:] == ["✓ Building space...", "  Running postBuild hook: kill -TERM $$",
                                    "✗ postBuild hook failed: signal: terminated"]
    assert (space.root / "dist" / "manifest.json").exists()


def test_missing_shell_for_hook(space):
    (space.root / "node_modules").mkdir()
    (space.bin / "sh").unlink()
    write_manifest(space.root, hooks={"preBuild": "true"})
    r = space.tools("node", "npx").build()
    assert r.returncode == 1
    assert lines(r.stdout)[-1] == '✗ preBuild hook failed: exec: "sh": executable file not found in $PATH'


@pytest.mark.parametrize("mode,message", [
    ("fail", "exit status 1"),
    ("kill", "signal: killed"),
])
def test_vite_failure_under_the_spinner(space, mode, message):
    (space.root / "node_modules").mkdir()
    r = space.tools("node", "npx").build(SHIM_VITE=mode)
    assert r.returncode == 1
    assert lines(r.stdout)[-2:] == spinner_failure(message)
    assert "✓ Building space..." not in r.stdout
    assert not (space.root / "dist" / "manifest.json").exists()


def test_missing_vite_launcher(space):
    (space.root / "node_modules").mkdir()
    r = space.tools("node").build()
    msg = 'exec: "npx": executable file not found in $PATH'
    assert lines(r.stdout)[-2:] == spinner_failure(msg)


def test_differently_named_bundle(space):
    (space.root / "node_modules").mkdir()
    # A bundle of an earlier build under another name is not what this Vite wrote.
    (space.root / "dist").mkdir()
    old = space.root / "dist" / "space-old.iife.js"
    old.write_text("old")
    os.utime(old, (time.time() - 3600, time.time() - 3600))
    r = space.tools("node", "npx").build(SHIM_VITE="rename")
    assert r.returncode == 1
    bundle = space.root / "dist" / "space-demo.iife.js"
    msg = f"bundle not found at {bundle}: open {bundle}: no such file or directory"
    # Said once, after the two lines: which bundle Vite wrote and where the name comes from.
    assert lines(r.stdout)[-3:] == spinner_failure(msg) + [
        '  Vite wrote dist/space-renamed.iife.js instead: vite.config.ts names the space "renamed", '
        'space.manifest.json "demo"; make the two agree.']
    assert r.stdout.count("bundle not found") == 2
    assert not (space.root / "dist" / "manifest.json").exists()


@pytest.mark.parametrize("field, value, shown", [
    ("id", "demo\x1b[2Jspace", "space-demo\\u001b[2Jspace.iife.js"),
    ("hooks", {"preBuild": "true \x1b]0;title\x07"}, "Running preBuild hook: true \ufffd]0;title\ufffd"),
])
def test_manifest_text_reaches_the_terminal_made_safe(space, field, value, shown):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, **{field: value})
    r = space.tools("node", "npx").build(SHIM_VITE="rename")
    assert r.returncode == 1
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout, r.stdout
    assert shown in r.stdout


@pytest.mark.parametrize("mode,start", [
    ("corrupt-manifest", "invalid JSON in space.manifest.json: "),
    ("delete-manifest", "could not read space.manifest.json: "),
])
def test_manifest_broken_while_vite_runs(space, mode, start):
    (space.root / "node_modules").mkdir()
    r = space.tools("node", "npx").build(SHIM_VITE=mode)
    assert r.returncode == 1, r.stdout
    failed, error = lines(r.stdout)[-2:]
    assert failed.startswith("✗ Building space... — failed: " + start)
    assert error == "✗ " + failed.removeprefix("✗ Building space... — failed: ")
    assert not (space.root / "dist" / "manifest.json").exists()


def test_output_manifest_reflects_the_file_after_vite(space):
    (space.root / "node_modules").mkdir()
    r = space.tools("node", "npx").build(SHIM_VITE="edit-manifest")
    assert r.returncode == 0
    out = json.loads((space.root / "dist" / "manifest.json").read_text())
    assert out["description"] == "changed while vite ran"


def test_brain_documents(space):
    (space.root / "node_modules").mkdir()
    brain = space.root / "brain"
    (brain / "skills").mkdir(parents=True)
    (brain / "agent.md").write_text("---\nid: demo\nname: Demo\n---\n# Agent\n\nHelps with the demo space. ✓\n")
    (brain / "skills" / "default.md").write_text("# Skill\n\n- Assist with tasks related to the demo space.\n")
    (brain / "NOTES.MD").write_text("kept as it is\n")
    png = bytes(range(256)) * 3
    (brain / "logo.png").write_bytes(png)
    r = space.tools("node", "npx").build()
    assert r.returncode == 0, r.stdout
    out = space.root / "dist" / "brain"
    files = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert files == ["NOTES.MD", "agent.brain", "logo.png", "skills/default.brain"]
    assert (out / "logo.png").read_bytes() == png
    assert (out / "NOTES.MD").read_text() == "kept as it is\n"
    # The host reverses Base64, then the same XOR: the key is the text XORed
    # with the scrambled bytes; both documents must agree on it.
    import base64
    for src, dst in [(brain / "agent.md", out / "agent.brain"), (brain / "skills" / "default.md", out / "skills" / "default.brain")]:
        encoded = dst.read_bytes()
        assert re.fullmatch(rb"[A-Za-z0-9+/]*=*", encoded)
        raw = base64.b64decode(encoded)
        text = src.read_bytes()
        key = bytes(a ^ b for a, b in zip(raw, text))
        assert len(key) == len(text)
        assert key[:8] == key[28:36]  # repeats every 28 bytes
        assert all(32 <= k < 127 for k in key)


def test_brain_not_a_folder_is_skipped(space):
    (space.root / "node_modules").mkdir()
    (space.root / "brain").write_text("not a folder")
    r = space.tools("node", "npx").build()
    assert r.returncode == 0
    assert not (space.root / "dist" / "brain").exists()


def test_old_dist_files_survive(space):
    (space.root / "node_modules").mkdir()
    dist = space.root / "dist"
    (dist / "brain").mkdir(parents=True)
    (dist / "old.txt").write_text("from an earlier build")
    (dist / "brain" / "gone.brain").write_text("stale")
    (space.root / "brain").mkdir()
    r = space.tools("node", "npx").build()
    assert r.returncode == 0
    assert (dist / "old.txt").read_text() == "from an earlier build"
    assert (dist / "brain" / "gone.brain").read_text() == "stale"


def test_megabytes_of_child_output_do_not_stall(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "/usr/bin/head -c 8000000 /dev/zero | /usr/bin/tr '\\0' p; "
                                                  "/usr/bin/head -c 8000000 /dev/zero >&2"})
    r = space.tools("node", "npx").build(SHIM_VITE="flood")
    assert r.returncode == 0
    assert len(r.stdout) > 8000000 + 5 * 1024 * 1024 and len(r.stderr) == 8000000 + 5 * 1024 * 1024
    assert r.stdout.endswith("✓ Building space...\n")


def test_missing_on_demand_library(space, tmp_path):
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy(BIN, lone / "norvane")
    (space.root / "node_modules").mkdir()
    env = dict(os.environ, PATH=str(space.bin), SHIM_LOG=str(tmp_path / "calls.jsonl"))
    space.tools("node", "npx")
    r = subprocess.run([str(lone / "norvane"), "build"], cwd=space.root, env=env, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 1
    assert len(lines(r.stdout)) == 1
    assert lines(r.stdout)[0].startswith("✗ could not load libnorvane-heavy.so")
    assert space.commands() == []
    r = subprocess.run([str(lone / "norvane"), "build", "--entry-only"], cwd=space.root, env=env,
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert (r.returncode, r.stdout) == (0, "✓ Done (entry only).\n")


def start_sleeping_build(space):
    (space.root / "node_modules").mkdir()
    space.tools("node", "npx")
    env = dict(os.environ, PATH=str(space.bin), SHIM_VITE="sleep")
    proc = subprocess.Popen([BIN, "build"], cwd=space.root, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.time() + 20
    started = space.root / "vite-started"
    while not (started.exists() and started.read_text()):  # created before its pid is written
        assert time.time() < deadline, "vite never started"
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    return proc


@pytest.mark.parametrize("how,message", [
    ("ctrl+c to the group", "signal: interrupt"),
    ("SIGTERM to the tool", "signal: terminated"),
])
def test_interrupt_ends_children_and_exits_1(space, how, message):
    proc = start_sleeping_build(space)
    vite_pid = int((space.root / "vite-started").read_text())
    if how == "ctrl+c to the group":
        os.killpg(proc.pid, signal.SIGINT)
    else:
        os.kill(proc.pid, signal.SIGTERM)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1, out + err
    assert lines(out)[-2:] == spinner_failure(message)
    assert "✓" not in out
    with pytest.raises(ProcessLookupError):
        os.kill(vite_pid, 0)


@pytest.mark.parametrize("how,message", [("ctrl+c", "interrupted"), ("SIGTERM to the tool", "signal: terminated")])
def test_interrupt_in_a_terminal_restores_it(space, tmp_path, how, message):
    (space.root / "node_modules").mkdir()
    space.tools("node", "npx")
    script = tmp_path / "run.sh"
    script.write_text(f"cd '{space.root}' && PATH='{space.bin}' SHIM_VITE=sleep '{BIN}' build\n"
                      f"echo $? > '{tmp_path}/rc'; /bin/stty -a > '{tmp_path}/stty'; exec /bin/sleep 60\n")
    # A server of its own per case: the previous case's may still be exiting.
    tmux = ["tmux", "-L", f"norvane-build-{os.getpid()}-{uuid.uuid4().hex[:8]}"]
    subprocess.run([*tmux, "new-session", "-d", "-x", "100", "-y", "20", "/bin/sh", str(script)], check=True)
    try:
        deadline = time.time() + 20
        while not (space.root / "vite-started").exists():
            assert time.time() < deadline, "vite never started"
            time.sleep(0.05)
        time.sleep(0.3)  # the spinner is drawing
        if how == "ctrl+c":
            subprocess.run([*tmux, "send-keys", "C-c"], check=True)
        else:
            shell = subprocess.run([*tmux, "list-panes", "-F", "#{pane_pid}"], capture_output=True, text=True,
                                   check=True).stdout.strip()
            tool = pathlib.Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
            assert len(tool) == 1
            os.kill(int(tool[0]), signal.SIGTERM)
        while not (tmp_path / "stty").exists():
            assert time.time() < deadline + 20, "build did not end"
            time.sleep(0.05)
        screen = subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True, text=True).stdout
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
    assert (tmp_path / "rc").read_text().strip() == "1"
    assert f"✗ Building space... — failed: {message}" in screen
    assert "✓" not in screen
    modes = (tmp_path / "stty").read_text().split()
    assert "icanon" in modes and "echo" in modes
    with pytest.raises(ProcessLookupError):
        os.kill(int((space.root / "vite-started").read_text()), 0)


def test_ctrl_c_during_a_hook_stops_before_vite(space):
    (space.root / "node_modules").mkdir()
    write_manifest(space.root, hooks={"preBuild": "echo $$ > hook-started; /bin/sleep 30"})
    space.tools("node", "npx")
    env = dict(os.environ, PATH=str(space.bin), SHIM_LOG=str(space.root.parent / "calls.jsonl"))
    proc = subprocess.Popen([BIN, "build"], cwd=space.root, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.time() + 20
    while not (space.root / "hook-started").exists():
        assert time.time() < deadline and proc.poll() is None, "hook never started"
        time.sleep(0.02)
    time.sleep(0.1)
    os.killpg(proc.pid, signal.SIGINT)
    out, _ = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert lines(out)[-1] == "✗ preBuild hook failed: signal: interrupt"
    assert space.commands() == ["node --version"]


def gone(pid, timeout=5):
    """Whether process `pid` has ended (gone, or a zombie) within `timeout` seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return True
        if state == "Z":
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("mode,limit", [
    ("helper", 10),     # a helper of Vite keeps the pipe open for 25 s
    ("long-line", 15),  # 80 MB without a line end
])
def test_vite_output_on_a_terminal_does_not_hold_the_build(space, term, mode, limit):
    (space.root / "node_modules").mkdir()
    space.tools("node", "npx")
    started = time.monotonic()
    term.run("sh", "-c", f"cd '{space.root}' && PATH='{space.bin}' SHIM_VITE={mode} '{BIN}' build")
    code, screen = term.wait_exit(timeout=60)
    took = time.monotonic() - started
    assert code == 0, screen
    assert "✓ Building space..." in screen
    assert took < limit, f"the build took {took:.1f}s"
    if mode == "helper":
        assert gone(int((space.root / "vite-helper").read_text())), "the helper outlived Vite"
    else:
        assert "x…✓ built in 12ms" not in screen and "…" in screen


@pytest.mark.parametrize("path", [":{bin}", "{bin}:", "{bin}::/nonexistent"])
def test_empty_path_entry_is_not_the_project_folder(space, path):
    # A node lying in the project must not be taken for the runtime.
    (space.root / "node").write_text("#!/bin/sh\necho project node >&2; touch ran-from-project; exit 1\n")
    (space.root / "node").chmod(0o755)
    (space.root / "node_modules").mkdir()
    space.tools("npx")
    r = space.build(PATH=path.format(bin=space.bin))
    assert not (space.root / "ran-from-project").exists()
    assert (r.returncode, lines(r.stdout)) == (1, ["✗ neither bun nor node found in PATH — install one to continue"])


def test_entry_only_replaces_a_link_instead_of_writing_through(space, tmp_path):
    victim = tmp_path / "victim.ts"
    victim.write_text("not the tool's to change\n")
    (space.root / "src").mkdir()
    (space.root / "src" / "entry.ts").symlink_to(victim)
    r = space.build("--entry-only")
    assert r.returncode == 0, r.stdout
    assert victim.read_text() == "not the tool's to change\n"
    entry = space.root / "src" / "entry.ts"
    assert not entry.is_symlink()
    assert entry.read_text().startswith("// Auto-generated entry")


def test_outputs_in_dist_replace_links_instead_of_writing_through(space, tmp_path):
    (space.root / "node_modules").mkdir()
    (space.root / "brain").mkdir()
    (space.root / "brain" / "agent.md").write_text("# Agent\n")
    out = space.root / "dist" / "brain"
    out.mkdir(parents=True)
    victims = {}
    for rel in ("manifest.json", "brain/agent.brain"):
        victims[rel] = tmp_path / rel.replace("/", "-")
        victims[rel].write_text("keep\n")
        (space.root / "dist" / rel).symlink_to(victims[rel])
    r = space.tools("node", "npx").build()
    assert r.returncode == 0, r.stdout
    for rel, victim in victims.items():
        assert victim.read_text() == "keep\n"
        assert not (space.root / "dist" / rel).is_symlink()
    assert json.loads((space.root / "dist" / "manifest.json").read_text())["id"] == "demo"


@pytest.mark.parametrize("target", ["/etc/passwd", "../space.manifest.json", "/dev/zero"])
def test_brain_links_out_of_the_folder_are_refused(space, target):
    (space.root / "node_modules").mkdir()
    (space.root / "brain").mkdir()
    (space.root / "brain" / "leak.md").symlink_to(target)
    r = space.tools("node", "npx").build()
    brain = pathlib.Path(os.path.realpath(space.root)) / "brain"
    resolved = os.path.realpath(brain / "leak.md")
    message = (f"failed to copy brain files: failed to read {brain}/leak.md: "
               f"open {brain}/leak.md: resolves to {resolved}, outside {brain}")
    assert r.returncode == 1
    assert lines(r.stdout)[-2:] == spinner_failure(message)
    assert not (space.root / "dist" / "brain" / "leak.brain").exists()
    assert not (space.root / "dist" / "manifest.json").exists()


def test_brain_fifo_stops_the_build_instead_of_blocking(space):
    (space.root / "node_modules").mkdir()
    (space.root / "brain").mkdir()
    os.mkfifo(space.root / "brain" / "agent.md")
    r = space.tools("node", "npx").build()
    fifo = pathlib.Path(os.path.realpath(space.root)) / "brain" / "agent.md"
    assert r.returncode == 1
    assert lines(r.stdout)[-1] == (f"✗ failed to copy brain files: failed to read {fifo}: "
                                   f"open {fifo}: is a FIFO, not a regular file")


def names(folder):
    return sorted(p.name for p in folder.iterdir() if p.name != ".filler")


def test_full_disk_leaves_the_old_entry_module_whole(space, small_disk):
    pages = [{"path": f"section-{i}/page-with-a-rather-long-name-{i}", "label": "P"} for i in range(300)]
    write_manifest(space.root, pages=pages)
    src = space.root / "src"
    fill = small_disk(src)
    (src / "entry.ts").write_text("// the previous entry module\n")
    fill()
    r = space.build("--entry-only")
    entry = pathlib.Path(os.path.realpath(src)) / "entry.ts"
    assert (r.returncode, r.stdout) == (1, f"✗ Failed to generate entry: write {entry}: no space left on device\n")
    assert (src / "entry.ts").read_text() == "// the previous entry module\n"
    assert names(src) == ["entry.ts"]


def test_full_disk_leaves_old_brain_files_and_manifest_whole(space, small_disk):
    (space.root / "node_modules").mkdir()
    (space.root / "brain").mkdir()
    (space.root / "brain" / "agent.md").write_text("# Agent\n" + "a line of the agent document\n" * 1500)
    dist = space.root / "dist"
    fill = small_disk(dist)
    (dist / "brain").mkdir()
    (dist / "brain" / "agent.brain").write_text("the previous build's document")
    (dist / "manifest.json").write_text('{"previous": true}\n')
    (dist / "space-demo.iife.js").write_text("(function(){/* space demo */})();\n")
    fill()
    r = space.tools("node", "npx").build()
    agent = pathlib.Path(os.path.realpath(dist)) / "brain" / "agent.brain"
    assert r.returncode == 1
    assert lines(r.stdout)[-1] == f"✗ failed to copy brain files: write {agent}: no space left on device"
    assert (dist / "brain" / "agent.brain").read_text() == "the previous build's document"
    assert names(dist / "brain") == ["agent.brain"]
    assert (dist / "manifest.json").read_text() == '{"previous": true}\n'
