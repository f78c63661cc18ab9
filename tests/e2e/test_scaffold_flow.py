"""The main job on real tools: scaffold a space, point its two vendor packages
at the packed tarballs, build it (real Vite), install it with `run`, mount the
installed bundle in headless Chromium, and check that the scaffolded project
passes its own type check and lint."""
import json
import shutil
import subprocess

import pytest

import harness
from space_checks import check_mounted, check_output_manifest, files_under

# This file's cases run on one pytest worker (--dist loadgroup): the fixtures
# they share are made once per run, not once per worker.
pytestmark = pytest.mark.xdist_group("scaffold-flow")

SPACE = "demo-space"
BUNDLE = f"space-{SPACE}.iife.js"


def scaffold(norvane, work, env, tarballs, *flags):
    work.mkdir(parents=True, exist_ok=True)
    proc = norvane("scaffold", SPACE, *flags, cwd=work, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proj = work / SPACE
    harness.point_vendor_packages(proj, tarballs)
    return proj


@pytest.fixture(scope="session")
def scaffold_deps(e2e_root, tarballs, norvane_session):
    """A scaffolded project whose dependencies `norvane build` installed (real npm), once per session."""
    env = harness.npm_env()
    proj = scaffold(norvane_session, e2e_root / "scaffold-deps", env, tarballs)
    proc = norvane_session("build", cwd=proj, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Installing dependencies" in proc.stdout
    return proj


@pytest.mark.parametrize("flags", [[], ["--with-tests"]], ids=["plain", "with-tests"])
def test_scaffold_build_run_and_mount(tmp_path, tarballs, scaffold_deps, e2e_env, norvane, mount_space, flags):
    proj = scaffold(norvane, tmp_path / "work", e2e_env, tarballs, *flags)
    assert (proj / "playwright.config.ts").exists() == bool(flags)
    # The same package.json as the session's installed scaffold, but for the
    # Playwright lines of --with-tests, which building does not need: reuse its install.
    package = json.loads((proj / "package.json").read_text())
    if flags:
        assert package["scripts"].pop("test:e2e") == "playwright test"
        assert package["devDependencies"].pop("@playwright/test")
    assert package == json.loads((scaffold_deps / "package.json").read_text())
    shutil.copy(scaffold_deps / "package-lock.json", proj / "package-lock.json")
    subprocess.run(["cp", "-a", str(scaffold_deps / "node_modules"), str(proj / "node_modules")], check=True)

    proc = norvane("build", cwd=proj, env=e2e_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    check_output_manifest(proj / "dist", SPACE)

    proc = norvane("run", cwd=proj, env=e2e_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    installed = tmp_path / "home" / ".norvane" / "spaces" / SPACE
    assert files_under(installed) == files_under(proj / "dist")
    assert (installed / BUNDLE).read_bytes() == (proj / "dist" / BUNDLE).read_bytes()

    report = mount_space(installed / BUNDLE, SPACE, proj / "node_modules")
    check_mounted(report, "Demo Space", "NorvaneSpace_demo_space", [""])
    assert "Your space is ready. Start building!" in report["text"]

    for check in (["npx", "vue-tsc", "--noEmit"], ["npx", "eslint", "."]):
        harness.run_checked(check, cwd=proj, env=e2e_env)


def test_the_cli_package_asks_for_the_node_its_scaffold_installs_need(scaffold_deps):
    # The range every package of a fresh scaffold's install accepts (eslint
    # and what it pulls in, Vite, ...), derived from their own engines fields:
    # a node outside it gets one EBADENGINE warning naming our package, not a
    # page of them naming packages the user never chose.
    derived = subprocess.run(["node", str(harness.SOURCE_DIR / "scripts" / "node-engines.mjs"), str(scaffold_deps)],
                             capture_output=True, text=True, timeout=120, check=True).stdout.strip()
    declared = json.loads((harness.CLI_PACKAGE / "package.json").read_text())["engines"]["node"]
    assert declared == derived, "npm/cli/package.json engines.node: run scripts/node-engines.mjs on a fresh scaffold"
