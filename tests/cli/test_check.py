"""`norvane check` with stand-ins for bun, node, npm and npx on a controlled PATH."""
import json

import pytest

from norvane_test import SOURCE_DIR, run

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"

TYPE_INFO = "● Running type check (vue-tsc --noEmit)..."
LINT_INFO = "● Running lint (eslint .)..."
PASSED = [TYPE_INFO, "✓ Type check passed", LINT_INFO, "✓ Lint passed", "", "✓ All checks passed!"]


@pytest.fixture
def space(project, tmp_path):
    """A project with a manifest and node_modules, and a shim bin folder to fill with `tools(...)`."""
    (project / "space.manifest.json").write_text(json.dumps({"id": "demo", "name": "Demo", "version": "0.1.0"}))
    (project / "node_modules").mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.jsonl"

    class Space:
        root = project

        def tools(self, *names):
            for n in names:
                (bin_dir / n).symlink_to(SHIM)
            return self

        def check(self, **env):
            return run("check", cwd=project, env={"PATH": str(bin_dir), "SHIM_LOG": str(log), **env})

        def commands(self):
            if not log.exists():
                return []
            calls = [json.loads(line) for line in log.read_text().splitlines()]
            return [" ".join([c["name"], *c["args"]]) for c in calls if c["args"] != ["--version"]]

    return Space()


@pytest.mark.parametrize("tools, expected", [
    (("node", "npm", "npx"), ["npx vue-tsc --noEmit", "npx eslint ."]),
    (("bun", "node", "npm", "npx"), ["bun run vue-tsc --noEmit", "bun run eslint ."]),
])
def test_passing_check_runs_both_tools_through_the_runtime(space, tools, expected):
    r = space.tools(*tools).check()
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == PASSED
    assert space.commands() == expected


def test_missing_node_modules_are_installed_first(space):
    (space.root / "node_modules").rmdir()
    r = space.tools("node", "npm", "npx").check()
    assert r.returncode == 0, r.stdout + r.stderr
    assert space.commands() == ["npm install", "npx vue-tsc --noEmit", "npx eslint ."]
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
    assert space.commands() == ["npx vue-tsc --noEmit"]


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
    (space.root / "node_modules").rmdir()
    r = space.tools("node", "npm", "npx").check(SHIM_INSTALL="fail")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "✗ Failed to install dependencies: exit status 1"
    assert "install exploded" in r.stderr
    assert space.commands() == ["npm install"]


def test_outside_a_space_nothing_runs_or_is_installed(space):
    (space.root / "space.manifest.json").unlink()
    (space.root / "node_modules").rmdir()
    r = space.tools("node", "npm", "npx").check()
    assert r.returncode == 1
    assert r.stdout == "✗ No space.manifest.json found — run this from a space directory\n"
    assert space.commands() == []
    assert not (space.root / "node_modules").exists()
