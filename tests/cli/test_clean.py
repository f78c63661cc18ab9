"""`norvane clean` on real folders: targets, --all, --dry-run, links and removals that fail."""
import os
import subprocess

import pytest

from norvane_test import run

# Why a removal fails: a user may not write the folder; root (who may) meets
# a read-only mount instead.
REFUSALS = ("permission denied", "read-only file system")


@pytest.fixture
def locked():
    """locked(folder): nothing directly in `folder` can be removed until the test ends."""
    undo = []

    def lock(folder):
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            undo.append(lambda: os.chmod(folder, 0o755))
            return
        for args in (["mount", "--bind", str(folder), str(folder)],
                     ["mount", "-o", "remount,ro,bind", str(folder)]):
            if subprocess.run(args, capture_output=True).returncode != 0:
                pytest.skip("cannot make a read-only mount here")
            if args[1] == "--bind":
                undo.append(lambda: subprocess.run(["umount", "-l", str(folder)], check=False))

    yield lock
    for step in reversed(undo):
        step()


def clean(proj, *args):
    r = run("clean", *args, cwd=proj)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    return r.stdout.splitlines()


def fill(proj, *names):
    """Creates folders (names ending in '/', each with a file inside) and files."""
    for name in names:
        if name.endswith("/"):
            (proj / name).mkdir()
            (proj / name / "inner.txt").write_text("x")
        else:
            (proj / name).write_text("x")


def test_build_folders_are_removed_then_nothing_is_left(project):
    fill(project, "dist/", ".vite/", "node_modules/", "package-lock.json")
    assert clean(project) == ["● Removing dist/", "● Removing .vite/", "✓ Cleaned 2 item(s)."]
    assert sorted(os.listdir(project)) == ["node_modules", "package-lock.json"]
    assert clean(project) == ["⚠ Nothing to clean."]


def test_all_removes_dependencies_and_lock_files_in_order(project):
    fill(project, "dist/", "node_modules/", "package-lock.json", "yarn.lock", "src/")
    assert clean(project, "--all") == [
        "● Removing dist/", "● Removing node_modules/", "● Removing package-lock.json", "● Removing yarn.lock",
        "✓ Cleaned 4 item(s).",
    ]
    assert os.listdir(project) == ["src"]


def test_every_lock_file_goes_with_all(project):
    fill(project, "bun.lockb", "package-lock.json", "yarn.lock", "pnpm-lock.yaml")
    assert clean(project, "--all")[-1] == "✓ Cleaned 4 item(s)."
    assert os.listdir(project) == []


def test_a_plain_file_named_dist_stays_unreported(project):
    fill(project, "dist", ".vite/")
    assert clean(project) == ["● Removing .vite/", "✓ Cleaned 1 item(s)."]
    assert (project / "dist").read_text() == "x"


def test_a_link_named_dist_goes_and_its_target_outside_stays(project, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    (outside / "sub").mkdir()
    (project / "dist").symlink_to(outside)
    assert clean(project) == ["● Removing dist/", "✓ Cleaned 1 item(s)."]
    assert not os.path.lexists(project / "dist")
    assert (outside / "keep.txt").read_text() == "keep"
    assert (outside / "sub").is_dir()


def test_links_inside_a_target_are_unlinked_not_followed(project, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    fill(project, "node_modules/")
    (project / "node_modules" / "linked-dir").symlink_to(outside)
    (project / "node_modules" / "linked-file").symlink_to(outside / "keep.txt")
    (project / "node_modules" / ".bin").mkdir()
    (project / "node_modules" / ".bin" / "dangling").symlink_to(tmp_path / "missing")
    assert clean(project, "--all") == ["● Removing node_modules/", "✓ Cleaned 1 item(s)."]
    assert not (project / "node_modules").exists()
    assert sorted(os.listdir(outside)) == ["keep.txt"]


@pytest.mark.parametrize("link_target, expected", [
    # A link to a file or a dangling link is not a folder: skipped like a plain file.
    ("file", ["⚠ Nothing to clean."]),
    ("missing", ["⚠ Nothing to clean."]),
])
def test_links_named_dist_that_lead_to_no_folder_stay(project, tmp_path, link_target, expected):
    (tmp_path / "file").write_text("x")
    (project / "dist").symlink_to(tmp_path / link_target)
    assert clean(project) == expected
    assert os.path.islink(project / "dist")


def test_a_lock_file_link_is_removed_not_its_target(project, tmp_path):
    (tmp_path / "real-lock").write_text("lock")
    (project / "yarn.lock").symlink_to(tmp_path / "real-lock")
    (project / "bun.lockb").symlink_to(tmp_path / "missing")
    assert clean(project, "--all") == ["● Removing bun.lockb", "● Removing yarn.lock", "✓ Cleaned 2 item(s)."]
    assert (tmp_path / "real-lock").read_text() == "lock"
    assert os.listdir(project) == []


def test_a_non_empty_folder_with_a_lock_files_name_fails_and_the_rest_go_on(project):
    fill(project, "dist/", "package-lock.json/", "yarn.lock", "pnpm-lock.yaml/")
    (project / "pnpm-lock.yaml" / "inner.txt").unlink()
    out = clean(project, "--all")
    assert out == [
        "● Removing dist/",
        "● Removing package-lock.json",
        f"✗ Failed to remove package-lock.json: remove {project}/package-lock.json: directory not empty",
        "● Removing yarn.lock",
        "● Removing pnpm-lock.yaml",
        "✓ Cleaned 3 item(s).",
    ]
    assert os.listdir(project) == ["package-lock.json"]


def test_a_folder_it_may_not_delete_is_reported_and_the_rest_go_on(project, locked):
    fill(project, "dist/", ".vite/", "node_modules/")
    (project / "dist" / "deep").mkdir()
    (project / "dist" / "deep" / "locked.txt").write_text("x")
    (project / "dist" / "free.txt").write_text("x")
    locked(project / "dist" / "deep")
    out = clean(project, "--all")
    prefix = f"✗ Failed to remove dist: unlinkat {project}/dist/deep/locked.txt: "
    assert out[1].startswith(prefix) and out[1][len(prefix):] in REFUSALS, out
    assert out[:1] + out[2:] == [
        "● Removing dist/",
        "● Removing .vite/",
        "● Removing node_modules/",
        "✓ Cleaned 2 item(s).",
    ]
    # What could go, went.
    assert sorted(os.listdir(project / "dist")) == ["deep"]


def test_nothing_removable_still_exits_zero(project, locked):
    fill(project, "dist/", "yarn.lock")
    locked(project)
    out = clean(project, "--all")
    assert out[0] == "● Removing dist/"
    assert out[1].startswith("✗ Failed to remove dist: unlinkat ")
    assert out[2] == "● Removing yarn.lock"
    assert out[3].startswith(f"✗ Failed to remove yarn.lock: remove {project}/yarn.lock: ")
    assert out[3].endswith(REFUSALS)
    assert out[-1] == "⚠ Nothing to clean."
    assert sorted(os.listdir(project)) == ["dist", "yarn.lock"]


def test_dry_run_lists_and_removes_nothing(project):
    fill(project, "dist/", ".vite/", "node_modules/", "yarn.lock", "dist-not-a-target/")
    before = sorted(os.listdir(project))
    assert clean(project, "--all", "--dry-run") == [
        "● Would remove dist/", "● Would remove .vite/", "● Would remove node_modules/",
        "● Would remove yarn.lock",
        "● Would clean 4 item(s); nothing was removed (--dry-run).",
    ]
    assert sorted(os.listdir(project)) == before
    assert clean(project, "--dry-run")[-1] == "● Would clean 2 item(s); nothing was removed (--dry-run)."


def test_dry_run_of_an_empty_folder_says_nothing_to_clean(project):
    assert clean(project, "--dry-run") == ["⚠ Nothing to clean."]


def test_clean_needs_no_manifest_and_ignores_arguments(project):
    fill(project, "dist/")
    r = run("clean", "extra", cwd=project)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["● Removing dist/", "✓ Cleaned 1 item(s)."]
