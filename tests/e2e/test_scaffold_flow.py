"""The main job on real tools: scaffold a space, point its two vendor packages
at the packed tarballs, build it (real npm install and Vite), install it with
`run`, mount the installed bundle in headless Chromium, and check that the
scaffolded project passes its own type check and lint."""
import pytest

import harness
from space_checks import check_mounted, check_output_manifest, files_under

SPACE = "demo-space"
BUNDLE = f"space-{SPACE}.iife.js"


@pytest.mark.parametrize("flags", [[], ["--with-tests"]], ids=["plain", "with-tests"])
def test_scaffold_build_run_and_mount(tmp_path, tarballs, e2e_env, norvane, mount_space, flags):
    work = tmp_path / "work"
    work.mkdir()
    proc = norvane("scaffold", SPACE, *flags, cwd=work, env=e2e_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    proj = work / SPACE
    assert (proj / "playwright.config.ts").exists() == bool(flags)
    harness.point_vendor_packages(proj, tarballs)

    proc = norvane("build", cwd=proj, env=e2e_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Installing dependencies" in proc.stdout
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
