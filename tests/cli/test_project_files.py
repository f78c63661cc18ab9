"""Reading the project's own files: only regular files inside the project, at most 16 MiB.

A FIFO must not block a command, a link to /dev/zero must not exhaust memory,
and a link out of the project is not read."""
import json
import os
import pathlib

import pytest

from norvane_test import run

MANIFEST = {
    "id": "demo", "name": "Demo", "version": "0.1.0", "description": "d", "author": {"name": "a"},
    "icon": "i", "scope": "both", "navigation": {"label": "Demo"}, "pages": [{"path": "", "label": "Home"}],
    "agent": "brain/agent.md",
}

COMMANDS = [("validate",), ("build", "--entry-only"), ("run",)]


def real(project):
    return pathlib.Path(os.path.realpath(project))


def write_manifest(project):
    (project / "space.manifest.json").write_text(json.dumps(MANIFEST))


def replace_manifest(project, how, tmp_path):
    path = project / "space.manifest.json"
    path.unlink(missing_ok=True)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "/dev/zero":
        path.symlink_to("/dev/zero")
    elif how == "outside":
        outside = tmp_path / "elsewhere.json"
        outside.write_text(json.dumps(MANIFEST))
        path.symlink_to(outside)
    elif how == "17 MiB":
        with open(path, "wb") as f:
            f.truncate(17 << 20)


@pytest.mark.parametrize("argv", COMMANDS, ids=" ".join)
@pytest.mark.parametrize("how, reason", [
    ("fifo", "open {m}: is a FIFO, not a regular file"),
    ("/dev/zero", "open {m}: resolves to /dev/zero, outside {root}"),
    ("outside", "open {m}: resolves to {tmp}/elsewhere.json, outside {root}"),
    ("17 MiB", "read {m}: larger than 16 MiB"),
])
def test_manifest_that_is_no_plain_project_file(project, tmp_path, argv, how, reason):
    replace_manifest(project, how, tmp_path)
    r = run(*argv, cwd=project, timeout=30)
    root = real(project)
    m = root / "space.manifest.json"
    want = reason.format(m=m, root=root, tmp=pathlib.Path(os.path.realpath(tmp_path)))
    assert (r.returncode, r.stdout, r.stderr) == (1, f"✗ could not read space.manifest.json: {want}\n", "")
    assert not (project / "src").exists()


@pytest.mark.parametrize("how", ["fifo", "/dev/zero", "outside"])
def test_package_json_and_agent_that_are_no_plain_project_files(project, tmp_path, how):
    write_manifest(project)
    (project / "pages").mkdir()
    (project / "pages" / "index.vue").write_text("<template/>")
    (project / "brain").mkdir()
    root = real(project)
    outside = tmp_path / "outside.md"
    outside.write_text('---\nid: x\nname: y\n---\n{"version": "0.1.0"}\n')
    for path in (project / "package.json", project / "brain" / "agent.md"):
        if how == "fifo":
            os.mkfifo(path)
        elif how == "/dev/zero":
            path.symlink_to("/dev/zero")
        else:
            path.symlink_to(outside)
    r = run("validate", cwd=project, timeout=30)
    pkg = root / "package.json"
    reason = {"fifo": f"open {pkg}: is a FIFO, not a regular file",
              "/dev/zero": f"open {pkg}: resolves to /dev/zero, outside {root}",
              "outside": f"open {pkg}: resolves to {os.path.realpath(outside)}, outside {root}"}[how]
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == [
        '✓ Valid! Space "demo" v0.1.0',
        f"⚠ Failed to read package.json: {reason}",
        "⚠ Agent file not found: brain/agent.md",
    ]


def test_links_inside_the_project_are_followed(project):
    (project / "shared").mkdir()
    (project / "shared" / "space.manifest.json").write_text(json.dumps(MANIFEST))
    (project / "space.manifest.json").symlink_to("shared/space.manifest.json")
    (project / "shared" / "package.json").write_text('{"version": "0.2.0"}')
    (project / "package.json").symlink_to("shared/package.json")
    r = run("validate", cwd=project, timeout=30)
    assert r.returncode == 0
    assert "⚠ package.json version (0.2.0) does not match manifest version (0.1.0)" in r.stdout.splitlines()
