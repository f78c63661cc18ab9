"""`norvane check` with stand-ins for bun, node, npm and npx on a controlled PATH."""
import json
import os
import signal
import subprocess
import time

import pytest

from norvane_test import BIN, SOURCE_DIR, install_tool, run

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"

TYPE_INFO = "● Running type check (vue-tsc --noEmit)..."
LINT_INFO = "● Running lint (eslint .)..."
PASSED = [TYPE_INFO, "✓ Type check passed", LINT_INFO, "✓ Lint passed", "", "✓ All checks passed!"]
TOOLS = ("vue-tsc", "eslint")


def install_bins(folder, names=TOOLS):
    """Puts the project tools into folder/node_modules/.bin, as an install does."""
    bins = folder / "node_modules" / ".bin"
    bins.mkdir(parents=True, exist_ok=True)
    for n in names:
        (bins / n).write_text("#!/bin/sh\n")
        (bins / n).chmod(0o755)


@pytest.fixture
def space(project, tmp_path):
    """A project with a manifest and node_modules, and a shim bin folder to fill with `tools(...)`."""
    (project / "space.manifest.json").write_text(json.dumps({"id": "demo", "name": "Demo", "version": "0.1.0"}))
    install_bins(project)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.jsonl"

    class Space:
        root = project
        bin = bin_dir
        calls = log

        def tools(self, *names):
            for n in names:
                install_tool(bin_dir, n, SHIM)
            return self

        def environment(self, **env):
            return {"PATH": str(bin_dir), "SHIM_LOG": str(log), **env}

        def check(self, **env):
            return self.check_with(**env)

        def check_with(self, *args, **env):
            return run("check", *args, cwd=project, env=self.environment(**env))

        def commands(self):
            if not log.exists():
                return []
            calls = [json.loads(line) for line in log.read_text().splitlines()]
            return [" ".join([c["name"], *c["args"]]) for c in calls if c["args"] != ["--version"]]

    return Space()


@pytest.mark.parametrize("tools, expected", [
    # The project's own tools only: nothing is fetched from the registry.
    (("node", "npm", "npx"), ["npx --no-install vue-tsc --noEmit", "npx --no-install eslint ."]),
    (("bun", "node", "npm", "npx"), ["bun x --no-install vue-tsc --noEmit", "bun x --no-install eslint ."]),
])
def test_passing_check_runs_both_tools_through_the_runtime(space, tools, expected):
    r = space.tools(*tools).check()
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == PASSED
    assert space.commands() == expected


def test_missing_node_modules_are_installed_first(space):
    subprocess.run(["rm", "-r", str(space.root / "node_modules")], check=True)
    r = space.tools("node", "npm", "npx").check(SHIM_INSTALL_BINS="vue-tsc eslint")
    assert r.returncode == 0, r.stdout + r.stderr
    assert space.commands() == ["npm install", "npx --no-install vue-tsc --noEmit", "npx --no-install eslint ."]
    assert r.stdout.splitlines()[:2] == ["  Installing dependencies (npm install)...", "npm install done"]


def test_failing_type_check_never_runs_lint_and_counts_the_errors(space):
    r = space.tools("node", "npm", "npx").check(SHIM_TSC="errors")
    assert r.returncode == 1
    out = r.stdout.splitlines()
    assert out[0] == TYPE_INFO
    # The checker's own lines come through unchanged, then the verdict and the count.
    assert out[1].startswith("src/pages/index.vue(3,7): error TS2322:")
    assert out[-2:] == ["✗ Type check failed", "⚠ vue-tsc: 2 problem(s)"]
    assert LINT_INFO not in out
    assert space.commands() == ["npx --no-install vue-tsc --noEmit"]


def test_failing_lint_counts_the_linters_total(space):
    r = space.tools("node", "npm", "npx").check(SHIM_ESLINT="errors")
    assert r.returncode == 1
    out = r.stdout.splitlines()
    assert out[:3] == [TYPE_INFO, "✓ Type check passed", LINT_INFO]
    assert "✖ 3 problems (2 errors, 1 warning)" in out
    assert out[-2:] == ["✗ Lint failed", "⚠ eslint: 3 problem(s)"]


def test_lint_warnings_pass_and_are_counted(space):
    r = space.tools("node", "npm", "npx").check(SHIM_ESLINT="warnings")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-3:] == ["", "✓ All checks passed!", "⚠ eslint: 1 problem(s)"]


@pytest.mark.parametrize("tools, mode, lint, last_lines", [
    # eslint fixes what it can and counts, and fails on, only what is left.
    (("node", "npm", "npx"), "fixable", "npx --no-install eslint . --fix", ["", "✓ All checks passed!"]),
    (("bun", "node", "npm", "npx"), "fixable", "bun x --no-install eslint . --fix", ["", "✓ All checks passed!"]),
    (("node", "npm", "npx"), "errors", "npx --no-install eslint . --fix", ["✗ Lint failed", "⚠ eslint: 3 problem(s)"]),
])
def test_fix_passes_fix_to_eslint_and_counts_what_is_left(space, tools, mode, lint, last_lines):
    r = space.tools(*tools).check_with("--fix", SHIM_ESLINT=mode)
    assert r.returncode == (0 if last_lines[-1].startswith("✓") else 1), r.stdout + r.stderr
    out = r.stdout.splitlines()
    # The type check runs first and unchanged.
    assert out[:3] == [TYPE_INFO, "✓ Type check passed", "● Running lint (eslint . --fix)..."]
    assert out[-2:] == last_lines
    assert space.commands()[-1] == lint
    assert space.commands()[0].endswith("vue-tsc --noEmit")


def test_without_fix_fixable_problems_fail_the_lint(space):
    r = space.tools("node", "npm", "npx").check(SHIM_ESLINT="fixable")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-2:] == ["✗ Lint failed", "⚠ eslint: 2 problem(s)"]
    assert space.commands()[-1] == "npx --no-install eslint ."


@pytest.mark.parametrize("tools, env, last_line", [
    # No runtime at all: Detect's own message.
    ((), {}, "✗ neither bun nor node found in PATH — install one to continue"),
    # node without npx: the type checker cannot start.
    (("node", "npm"), {}, "✗ Type check failed"),
])
def test_tools_that_cannot_run_fail_the_check(space, tools, env, last_line):
    r = space.tools(*tools).check(**env)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == last_line


def test_failed_install_stops_before_the_type_check(space):
    subprocess.run(["rm", "-r", str(space.root / "node_modules")], check=True)
    r = space.tools("node", "npm", "npx").check(SHIM_INSTALL="fail")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "✗ Failed to install dependencies: exit status 1"
    assert "install exploded" in r.stderr
    assert space.commands() == ["npm install"]


def test_outside_a_space_nothing_runs_or_is_installed(space):
    (space.root / "space.manifest.json").unlink()
    subprocess.run(["rm", "-r", str(space.root / "node_modules")], check=True)
    r = space.tools("node", "npm", "npx").check()
    assert r.returncode == 1
    assert r.stdout == ("✗ No space.manifest.json found — run this from a space directory\n"
                        "  Run it in a space project, or name one with --path DIR.\n")
    assert space.commands() == []
    assert not (space.root / "node_modules").exists()


@pytest.mark.parametrize("tools, present, before, last_line", [
    # Not even the type checker: nothing runs, the install command is named.
    (("node", "npm", "npx"), ("eslint",), [],
     "✗ vue-tsc is not installed in this project — install it with: npm install --save-dev vue-tsc"),
    (("bun", "node", "npm", "npx"), ("vue-tsc",), ["bun x --no-install vue-tsc --noEmit"],
     "✗ eslint is not installed in this project — install it with: bun add --dev eslint"),
    # An install that brings no type checker with it.
    (("node", "npm", "npx"), None, ["npm install"],
     "✗ vue-tsc is not installed in this project — install it with: npm install --save-dev vue-tsc"),
])
def test_a_tool_missing_from_the_project_is_named_with_its_install_command(space, tools, present, before,
                                                                            last_line):
    subprocess.run(["rm", "-r", str(space.root / "node_modules")], check=True)
    if present is not None:
        install_bins(space.root, present)
    r = space.tools(*tools).check()
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == last_line
    assert "Type check failed" not in r.stdout and "Lint failed" not in r.stdout
    assert space.commands() == before


def test_tools_hoisted_to_an_ancestor_are_the_projects_own(space, tmp_path):
    # npm, pnpm and yarn workspaces keep the tools in the workspace root's node_modules.
    subprocess.run(["rm", "-r", str(space.root / "node_modules" / ".bin")], check=True)
    install_bins(space.root.parent)
    r = space.tools("node", "npm", "npx").check()
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == PASSED


def test_an_interrupted_check_says_so(space):
    space.tools("node", "npm", "npx")
    proc = subprocess.Popen([BIN, "check"], cwd=space.root, env={**os.environ, **space.environment(SHIM_TSC="sleep")},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = space.root / "tsc-started"
    deadline = time.monotonic() + 60
    while not started.exists() or not started.read_text():
        assert time.monotonic() < deadline, "the type checker never started"
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert out.splitlines()[-1] == "✗ Type check interrupted"
    assert "Type check failed" not in out and LINT_INFO not in out


def test_an_empty_path_entry_never_runs_a_program_from_the_project(space, tmp_path):
    # npx starts with "#!/usr/bin/env node": with an empty entry in PATH, env
    # would find a `node` lying in the project (the working folder) first.
    real = tmp_path / "real"
    real.mkdir()
    (real / "npx").symlink_to(SHIM)
    (space.bin / "npx").write_text("#!/usr/bin/env node\n")
    (space.bin / "node").write_text(
        '#!/bin/sh\nif [ "$1" = --version ]; then echo v20.0.0; exit 0; fi\n'
        f'shift\nexec {real}/npx "$@"\n')
    planted = space.root / "node"
    planted.write_text(f"#!/bin/sh\ntouch {tmp_path}/planted-node-ran\nexit 1\n")
    for script in (space.bin / "npx", space.bin / "node", planted):
        script.chmod(0o755)
    space.tools("npm")
    r = run("check", cwd=space.root, env=space.environment(PATH=f":{space.bin}:/usr/bin:/bin"))
    assert not (tmp_path / "planted-node-ran").exists()
    assert r.returncode == 0, r.stdout + r.stderr
    assert space.commands() == ["npx --no-install vue-tsc --noEmit", "npx --no-install eslint ."]
