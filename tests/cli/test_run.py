"""run: installing dist/ into ~/.norvane/spaces/<id>/."""
import json
import os
import pathlib

import pytest

from norvane_test import run


def make_project(root, space_id="my-space", files=None):
    """A project folder with a manifest for `space_id` and the given dist/ files."""
    (root / "space.manifest.json").write_text(json.dumps({"id": space_id, "name": "X", "version": "0.1.0"}))
    for rel, data in (files or {}).items():
        path = root / "dist" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def spaces(project):
    return pathlib.Path(os.environ["HOME"]) / ".norvane" / "spaces"


def files_under(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames:
            out[os.path.relpath(os.path.join(dirpath, n), root) + "/"] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root)] = pathlib.Path(p).read_bytes()
    return out


def test_installs_dist_with_identical_bytes(project):
    files = {"space-my-space.iife.js": os.urandom(3 << 20), "manifest.json": b'{"id":"my-space"}\n',
             "brain/agent.brain": bytes(range(256)) * 4}
    make_project(project, files=files)
    r = run("run", cwd=project)
    target = spaces(project) / "my-space"
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("● Installing my-space...\n")
    assert r.stdout.endswith(f'✓ Installing my-space...\n\n  Installed "my-space" to {target}\n'
                             "  Restart Norvane to load the updated space.\n\n")
    assert files_under(target) == {**files, "brain/": None}


def test_reinstall_overwrites_and_keeps_other_files(project):
    make_project(project, files={"space-my-space.iife.js": b"new", "a/b/deep.js": b"deep"})
    (project / "dist/empty/inner").mkdir(parents=True)
    target = spaces(project) / "my-space"
    target.mkdir(parents=True)
    (target / "space-my-space.iife.js").write_bytes(b"the old, much longer bundle")
    (target / "old-chunk.js").write_bytes(b"from an earlier build")
    r = run("run", cwd=project)
    assert r.returncode == 0, r.stdout
    assert files_under(target) == {"space-my-space.iife.js": b"new", "old-chunk.js": b"from an earlier build",
                                   "a/": None, "a/b/": None, "a/b/deep.js": b"deep", "empty/": None,
                                   "empty/inner/": None}


@pytest.mark.parametrize("setup,message", [
    ("no manifest", "✗ No space.manifest.json found in current directory\n"),
    ("bad manifest", "✗ invalid JSON in space.manifest.json: "),
    ("no dist", "✗ No dist/ directory found. Run 'norvane build' first.\n"),
    ("empty dist", "✗ Bundle not found: space-my-space.iife.js — run 'norvane build' first.\n"),
    ("other bundle", "✗ Bundle not found: space-my-space.iife.js — run 'norvane build' first.\n"),
])
def test_missing_pieces_stop_before_installing(project, setup, message):
    if setup != "no manifest":
        make_project(project)
    if setup == "bad manifest":
        (project / "space.manifest.json").write_text("{ not json")
        (project / "dist").mkdir()
    if setup == "empty dist":
        (project / "dist").mkdir()
    if setup == "other bundle":
        make_project(project, files={"space-other.iife.js": b"x", "manifest.json": b"{}"})
    r = run("run", cwd=project)
    assert r.returncode == 1 and r.stderr == ""
    assert r.stdout.startswith(message) and r.stdout.count("\n") == 1
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()


@pytest.mark.parametrize("space_id", ["..", ".", "", "a/b", "a\\b", "../escape"])
def test_unsafe_ids_are_refused_before_anything_is_created(project, space_id):
    make_project(project, space_id, files={f"space-{space_id}.iife.js": b"bundle"})
    r = run("run", cwd=project)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f'✗ Invalid space id "{space_id}": it must be a single folder name\n'
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()
    assert not (project.parent / "escape").exists()


def test_plain_ids_pass(project):
    make_project(project, "a1-b2", files={"space-a1-b2.iife.js": b"x"})
    assert run("run", cwd=project).returncode == 0
    assert (spaces(project) / "a1-b2/space-a1-b2.iife.js").read_bytes() == b"x"


@pytest.mark.parametrize("case", ["file where a folder goes", "install folder is a file", "fifo in dist",
                                  "link out of the project", "dangling link"])
def test_copy_failure_ends_with_the_failure_line(project, case):
    make_project(project, files={"space-my-space.iife.js": b"bundle", "brain/agent.brain": b"a"})
    target = spaces(project) / "my-space"
    if case == "file where a folder goes":
        target.mkdir(parents=True)
        (target / "brain").write_text("not a folder")
        cause = f"mkdir {target}/brain: not a directory"
    elif case == "install folder is a file":
        target.parent.mkdir(parents=True)
        target.write_text("not a folder")
        cause = f"mkdir {target}: not a directory"
    elif case == "fifo in dist":
        os.mkfifo(project / "dist/brain/pipe")
        cause = f"failed to open {project}/dist/brain/pipe: open {project}/dist/brain/pipe: not a regular file"
    elif case == "link out of the project":
        (project.parent / "secret.txt").write_text("secret")
        os.symlink("../../../secret.txt", project / "dist/brain/leak")
        cause = f"refusing to copy {project}/dist/brain/leak: the link leads outside {project}/dist"
    else:
        os.symlink("missing.js", project / "dist/brain/gone")
        cause = (f"failed to open {project}/dist/brain/gone: open {project}/dist/brain/gone: "
                 "no such file or directory")
    r = run("run", cwd=project, timeout=20)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout.endswith(f"✗ Installing my-space... — failed: {cause}\n")
    assert "✓" not in r.stdout and "Installed" not in r.stdout


@pytest.mark.parametrize("space_id, shown", [("a\u0000", "a\\u0000"), ("a\n", "a\\u000a"), ("\u001b[2Jx", "\\u001b[2Jx")])
def test_control_characters_in_ids_are_refused(project, space_id, shown):
    # A NUL cut paths short at the system call: with a file dist/space-a (what
    # "dist/space-a\0.iife.js" came down to) "a\u0000" installed into spaces/a.
    make_project(project, space_id, files={f"space-{space_id}.iife.js".split("\0")[0]: b"bundle"})
    r = run("run", cwd=project)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f'✗ Invalid space id "{shown}": it must be a single folder name\n'
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()
