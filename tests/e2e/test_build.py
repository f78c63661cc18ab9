"""`norvane build` on the hand-written fixture space with real npm and Vite,
and the result mounted in headless Chromium through the host contract."""
from space_checks import FIXTURE_BUNDLE, FIXTURE_ID, check_fixture_home, check_fixture_notes, \
    check_output_manifest, files_under


def test_build_installs_dependencies_bundles_and_fingerprints(make_space, e2e_env, norvane, mount_space):
    proj = make_space(with_modules=False)
    (proj / "dist").mkdir()
    (proj / "dist" / "earlier.txt").write_text("a build never deletes files in dist/")

    proc = norvane("build", cwd=proj, env=e2e_env)

    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Installing dependencies" in proc.stdout
    assert (proj / "node_modules" / "vite" / "package.json").is_file()
    assert "✓ built in" in proc.stdout
    assert (proj / "src" / "entry.ts").read_text().startswith("// Auto-generated entry")
    assert files_under(proj / "dist") == sorted([
        FIXTURE_BUNDLE, "manifest.json", "earlier.txt", "brain/agent.brain", "brain/skills/default.brain"])
    check_output_manifest(proj / "dist", FIXTURE_ID)

    bundle = proj / "dist" / FIXTURE_BUNDLE
    check_fixture_home(mount_space(bundle, FIXTURE_ID, proj / "node_modules"))
    check_fixture_notes(mount_space(bundle, FIXTURE_ID, proj / "node_modules", route="notes"))


def test_build_picks_up_a_new_page_from_the_manifest(make_space, e2e_env, norvane, mount_space):
    import json
    proj = make_space()
    manifest_path = proj / "space.manifest.json"
    manifest = json.loads(manifest_path.read_text())
    manifest["pages"].append({"path": "about", "label": "About"})
    manifest_path.write_text(json.dumps(manifest, indent=2) + "\n")
    (proj / "src" / "pages" / "about.vue").write_text(
        "<template>\n  <h1>About these notes</h1>\n</template>\n")

    proc = norvane("build", cwd=proj, env=e2e_env)

    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Installing dependencies" not in proc.stdout
    check_output_manifest(proj / "dist", FIXTURE_ID)
    report = mount_space(proj / "dist" / FIXTURE_BUNDLE, FIXTURE_ID, proj / "node_modules", route="about")
    assert report["state"] == "mounted", report
    assert report["pages"] == ["", "notes", "about"]
    assert (report["heading"], report["headingVisible"], report["errors"]) == ("About these notes", True, [])


def test_an_id_that_vite_config_does_not_name_says_which_bundle_vite_wrote(make_space, e2e_env, norvane):
    import json
    proj = make_space()
    assert f"createSpaceBuildConfig('{FIXTURE_ID}')" in (proj / "vite.config.ts").read_text()
    manifest_path = proj / "space.manifest.json"
    manifest = json.loads(manifest_path.read_text())
    manifest["id"] = "renamed-space"
    manifest_path.write_text(json.dumps(manifest, indent=2) + "\n")

    proc = norvane("build", cwd=proj, env=e2e_env)

    assert proc.returncode == 1, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    bundle = proj / "dist" / "space-renamed-space.iife.js"
    assert lines[-2].startswith(f"✗ bundle not found at {bundle}: ")
    assert lines[-1] == (f"  Vite wrote dist/{FIXTURE_BUNDLE} instead: vite.config.ts names the space "
                         f"\"{FIXTURE_ID}\", space.manifest.json \"renamed-space\"; make the two agree.")
    assert proc.stdout.count("bundle not found") == 2
