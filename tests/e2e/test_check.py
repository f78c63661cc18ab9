"""`norvane check` with the real tools in a freshly scaffolded project: it installs
the dependencies itself, passes, and fails with "Type check failed" once a page
has a type error."""
import json
import pathlib
import re
import shlex
import subprocess

import pytest

import harness

# This file's cases run on one pytest worker (--dist loadgroup): the fixtures
# they share are made once per run, not once per worker.
pytestmark = pytest.mark.xdist_group("check")

SPACE = "check-space"


@pytest.fixture(scope="module")
def checked(tmp_path_factory, tarballs, norvane_session):
    """A fresh scaffold whose first `check` (installing with real npm) is kept for the tests."""
    work = tmp_path_factory.mktemp("check")
    env = harness.npm_env()
    env["NO_COLOR"] = "1"
    proc = norvane_session("scaffold", SPACE, cwd=work, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proj = work / SPACE
    harness.point_vendor_packages(proj, tarballs)
    assert not (proj / "node_modules").exists()
    return proj, env, norvane_session("check", cwd=proj, env=env, timeout=900)


def test_fresh_scaffold_installs_and_passes(checked):
    _, _, proc = checked
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "  Installing dependencies (npm install)..."
    steps = ["● Running type check (vue-tsc --noEmit)...", "✓ Type check passed",
             "● Running lint (eslint .)...", "✓ Lint passed"]
    assert [line for line in out if line in steps] == steps
    # Lint warnings pass; when there are any, their count closes the output.
    end = out.index("✓ All checks passed!")
    assert out[end - 2:end] == ["✓ Lint passed", ""]
    rest = out[end + 1:]
    assert rest == [] or (len(rest) == 1 and re.fullmatch(r"⚠ eslint: \d+ problem\(s\)", rest[0])), rest


def edited_copy(checked, tmp_path, old, new):
    """A copy of the checked project whose home page has `old` replaced by `new`;
    returns the copy, the environment and the page."""
    proj, env, first = checked
    assert first.returncode == 0, first.stdout + first.stderr
    copy = tmp_path / SPACE
    subprocess.run(["cp", "-a", str(proj), str(copy)], check=True)
    page = copy / "src" / "pages" / "index.vue"
    page.write_text(page.read_text().replace(old, new, 1))
    return copy, env, page


def test_type_error_in_a_page_fails_before_lint(checked, tmp_path, norvane):
    copy, env, _ = edited_copy(checked, tmp_path, "</script>",
                               "const count: number = 'not a number'\nconsole.log(count)\n</script>")

    proc = norvane("check", cwd=copy, env=env)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    # vue-tsc's own report reaches the console, then the verdict and the count.
    assert any(re.search(r"index\.vue.*error TS2322", line) for line in out), proc.stdout
    assert out[-2:] == ["✗ Type check failed", "⚠ vue-tsc: 1 problem(s)"]
    assert "● Running lint (eslint .)..." not in out


def test_fix_lets_eslint_rewrite_what_it_can_and_counts_the_rest(checked, tmp_path, norvane):
    # An empty element that is not self-closing: a warning eslint can fix.
    copy, env, page = edited_copy(checked, tmp_path, '<div class="text-center">',
                                  '<div class="text-center">\n      <span class="gap"></span>')

    def problems(proc):
        counts = [int(m.group(1)) for m in re.finditer(r"^⚠ eslint: (\d+) problem\(s\)$", proc.stdout, re.M)]
        return counts[0] if counts else 0

    before = norvane("check", cwd=copy, env=env)
    assert before.returncode == 0, before.stdout + before.stderr
    fixed = norvane("check", "--fix", cwd=copy, env=env)
    assert fixed.returncode == 0, fixed.stdout + fixed.stderr
    assert "● Running lint (eslint . --fix)..." in fixed.stdout.splitlines()
    assert '<span class="gap" />' in page.read_text()
    assert problems(fixed) == problems(before) - 1, (before.stdout, fixed.stdout)


def test_a_scaffold_made_by_npm_works_with_the_steps_it_printed(tmp_path, tarballs, norvane):
    # As under `npx norvane scaffold`: npm's user agent, and no bun to fall back on.
    env = harness.npm_env()
    env.update({"NO_COLOR": "1", "npm_config_user_agent": "npm/11.4.2 node/v22.18.0 linux x64 workspaces/false",
                "PATH": ":".join(p for p in env["PATH"].split(":") if not (pathlib.Path(p) / "bun").exists())})
    proc = norvane("scaffold", "npm-space", cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    steps = [line.strip() for line in out[out.index("") + 1:-1]]
    assert steps == ["cd npm-space", "npm install", "norvane space dev"], out
    proj = tmp_path / "npm-space"
    harness.point_vendor_packages(proj, tarballs)
    # The printed steps: into the folder, the install as printed; then a build and check in place of dev.
    harness.run_checked(shlex.split(steps[1]), cwd=proj, env=env, timeout=900)
    assert (proj / "package-lock.json").is_file()
    schema = json.loads((proj / ".vscode" / "settings.json").read_text())["json.schemas"][0]["url"]
    assert json.loads((proj / schema).read_text())["$schema"].startswith("https://json-schema.org/")
    for argv in (["build"], ["check"]):
        proc = norvane(*argv, cwd=proj, env=env, timeout=900)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "Installing dependencies" not in proc.stdout
    assert "✓ All checks passed!" in proc.stdout
    assert "npm install" in (proj / "README.md").read_text()
