"""Which project a command works on: the walk up from a subfolder, its stops at the
home folder and the file-system root, and --path/-C naming the project."""
import json
import os
import subprocess
import sys

import pytest

from norvane_test import SOURCE_DIR, UNDER_WINE, command, install_tool, run, tool_path

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"
MANIFEST = {"id": "demo", "name": "Demo", "version": "0.1.0", "description": "A demo", "author": {"name": "Me"},
            "icon": "i-lucide-box", "scope": "project", "navigation": {"label": "Demo", "order": 100},
            "pages": [{"path": "", "label": "Home"}]}
NO_MANIFEST = ["✗ No space.manifest.json found in current directory",
               "  Run it in a space project, or name one with --path DIR."]


def write_manifest(folder, **extra):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "space.manifest.json").write_text(json.dumps(dict(MANIFEST, **extra)), encoding="utf-8")


def using(folder):
    return f"● Using project at {tool_path(folder)}"


@pytest.fixture
def nested(project):
    """The project with its manifest, a dist/ and a subfolder src/pages to start in."""
    write_manifest(project)
    (project / "dist").mkdir()
    sub = project / "src" / "pages"
    sub.mkdir(parents=True)
    return sub


@pytest.mark.parametrize("argv,then", [
    (["build", "--entry-only"], ["✓ Done (entry only)."]),
    (["space", "build", "--entry-only"], ["✓ Done (entry only)."]),
    (["validate"], ['✓ Valid! Space "demo" v0.1.0', "⚠ package.json not found",
                    '⚠ manifest page "/" maps to "pages/index.vue" but file not found']),
    (["clean", "--dry-run"], ["● Would remove dist/", "● Would clean 1 item(s); nothing was removed (--dry-run)."]),
])
def test_subfolder_finds_the_project_above(project, nested, argv, then):
    r = run(*argv, cwd=nested)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert r.stdout.splitlines() == [using(project), *then]
    # What the command writes lands in the project, none of it in the subfolder.
    assert (project / "dist").is_dir()
    assert list(nested.iterdir()) == []
    assert (project / "src" / "entry.ts").exists() == (argv[-1] == "--entry-only")


def test_no_info_line_in_the_project_itself(project, nested):
    r = run("validate", cwd=project)
    assert r.returncode == 0 and "Using project" not in r.stdout


def shimmed(tmp_path):
    """The environment of a run with stand-ins for sh, node, npm and npx, and a
    function giving the calls they saw other than the runtime's version query,
    which looks at no project: (command line, working folder) each."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sh").symlink_to("/bin/sh")
    for name in ("node", "npm", "npx"):
        install_tool(bin_dir, name, SHIM)
    log = tmp_path / "calls.jsonl"

    def calls():
        seen = [json.loads(line) for line in log.read_text().splitlines()]
        return [(" ".join([c["name"], *c["args"]]), c["cwd"]) for c in seen if c["args"] != ["--version"]]

    return {"PATH": str(bin_dir), "SHIM_LOG": str(log)}, calls


def test_full_build_from_a_subfolder_runs_everything_in_the_project(project, nested, tmp_path):
    write_manifest(project, hooks={"preBuild": "pwd > pre-build-ran", "postBuild": "pwd > post-build-ran"})
    env, calls = shimmed(tmp_path)
    r = run("build", cwd=nested, env=env)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert r.stdout.splitlines()[0] == using(project)
    assert [name for name, _ in calls()] == ["npm install", "npx vite build"]
    assert {cwd for _, cwd in calls()} == {str(project)}
    for made in ("node_modules", "src/entry.ts", "dist/space-demo.iife.js", "dist/manifest.json"):
        assert (project / made).exists(), made
    for hook in ("pre-build-ran", "post-build-ran"):
        assert (project / hook).read_text().strip() == str(project)
    assert list(nested.iterdir()) == []


def test_check_from_a_subfolder_installs_and_runs_the_tools_in_the_project(project, nested, tmp_path):
    env, calls = shimmed(tmp_path)
    r = run("check", cwd=nested, env=dict(env, SHIM_INSTALL_BINS="vue-tsc eslint"))
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert r.stdout.splitlines()[0] == using(project)
    assert [name for name, _ in calls()] == ["npm install", "npx --no-install vue-tsc --noEmit",
                                             "npx --no-install eslint ."]
    assert {cwd for _, cwd in calls()} == {str(project)}
    assert (project / "node_modules").is_dir() and list(nested.iterdir()) == []


def test_publish_dry_run_from_a_subfolder_lists_the_whole_project(project, nested):
    (nested / "index.vue").write_text("x")
    r = run("publish", "--dry-run", cwd=nested)
    out = r.stdout.splitlines()
    assert (r.returncode, out[:2]) == (0, [using(project), "Files to upload (2):"]), r.stdout
    assert [line.split()[-1] for line in out[2:4]] == ["space.manifest.json", "src/pages/index.vue"]


def test_clean_removes_the_projects_dist_not_the_subfolders(project, nested):
    (nested / "dist").mkdir()
    r = run("clean", cwd=nested)
    assert r.stdout.splitlines() == [using(project), "● Removing dist/", "✓ Cleaned 1 item(s)."]
    assert not (project / "dist").exists() and (nested / "dist").is_dir()


def test_clean_outside_any_project_cleans_the_working_folder(project):
    (project / "dist").mkdir()
    r = run("clean", cwd=project)
    assert r.stdout.splitlines() == ["● Removing dist/", "✓ Cleaned 1 item(s)."]


@pytest.mark.parametrize("argv", [["build", "--entry-only"], ["validate"], ["run"], ["check"], ["publish"], ["dev"]])
def test_without_a_manifest_up_to_the_root_the_error_and_a_hint(project, argv):
    sub = project / "a" / "b"
    sub.mkdir(parents=True)
    r = run(*argv, cwd=sub, timeout=30)
    assert (r.returncode, r.stderr) == (1, "")
    first = ("✗ No space.manifest.json found — run this from a space directory" if argv == ["check"]
             else NO_MANIFEST[0])
    assert r.stdout.splitlines() == [first, NO_MANIFEST[1]]


@pytest.mark.parametrize("manifest_at", ["above home", "home"])
def test_the_walk_never_reaches_home_from_below(tmp_path, monkeypatch, manifest_at):
    outer = tmp_path / "outer"
    home = outer / "home"
    start = home / "work" / "sub"
    start.mkdir(parents=True)
    write_manifest(outer if manifest_at == "above home" else home)
    (outer / "dist").mkdir()
    (home / "dist").mkdir()
    monkeypatch.setenv("HOME", str(home))
    r = run("validate", cwd=start)
    assert (r.returncode, r.stdout.splitlines()) == (1, NO_MANIFEST)
    # clean, which works without a project, stays in its folder.
    r = run("clean", cwd=start)
    assert r.stdout.splitlines() == ["⚠ Nothing to clean."]
    assert (outer / "dist").is_dir() and (home / "dist").is_dir()


def test_home_named_through_a_link_still_stops_the_walk(tmp_path, monkeypatch):
    write_manifest(tmp_path / "outer")
    real_home = tmp_path / "outer" / "home"
    start = real_home / "sub"
    start.mkdir(parents=True)
    (tmp_path / "home-link").symlink_to(real_home)
    monkeypatch.setenv("HOME", str(tmp_path / "home-link"))
    r = run("validate", cwd=start)
    assert (r.returncode, r.stdout.splitlines()) == (1, NO_MANIFEST)


def test_a_project_in_the_home_folder_itself_still_opens_there(tmp_path, monkeypatch):
    home = tmp_path / "home"
    write_manifest(home)
    monkeypatch.setenv("HOME", str(home))
    r = run("validate", cwd=home)
    assert r.returncode == 0 and r.stdout.startswith('✓ Valid! Space "demo"')


def test_outside_home_the_walk_goes_on_up(tmp_path, monkeypatch):
    write_manifest(tmp_path / "proj", id="outside")
    start = tmp_path / "proj" / "deep" / "er"
    start.mkdir(parents=True)
    (tmp_path / "home").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    r = run("validate", cwd=start)
    assert r.stdout.splitlines()[:2] == [using(tmp_path / "proj"), '✓ Valid! Space "outside" v0.1.0']


def test_a_manifest_linked_out_of_its_folder_is_refused_not_followed(project, tmp_path):
    write_manifest(tmp_path / "elsewhere")
    (project / "space.manifest.json").symlink_to(tmp_path / "elsewhere" / "space.manifest.json")
    sub = project / "sub"
    sub.mkdir()
    r = run("validate", cwd=sub)
    out = r.stdout.splitlines()
    assert r.returncode == 1 and out[0] == using(project)
    assert out[1].startswith("✗ could not read space.manifest.json") and len(out) == 2


@pytest.fixture
def two_projects(project, tmp_path):
    """`project` (id "demo") and a sibling "other" holding its own manifest, started in."""
    write_manifest(project)
    other = tmp_path / "other"
    write_manifest(other, id="other")
    return other


@pytest.mark.parametrize("flag", [["--path", "../proj"], ["-C", "../proj"], ["--path={abs}"], ["-C", "{abs}"],
                                  ["-C{abs}"], ["-C=../proj"]])
@pytest.mark.parametrize("where", ["before", "after"])
def test_path_names_the_project(project, two_projects, flag, where):
    flag = [f.format(abs=project) for f in flag]
    argv = [*flag, "validate"] if where == "before" else ["validate", *flag]
    r = run(*argv, cwd=two_projects)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    # No walk, no info line: the project named is the one used.
    assert r.stdout.splitlines()[0] == '✓ Valid! Space "demo" v0.1.0'


def test_path_puts_the_build_output_into_the_named_project(project, two_projects):
    r = run("build", "--entry-only", "-C", "../proj", cwd=two_projects)
    assert (r.returncode, r.stdout) == (0, "✓ Done (entry only).\n")
    assert (project / "src" / "entry.ts").exists() and not (two_projects / "src").exists()


def test_path_does_not_walk(project, nested):
    r = run("validate", "-C", "src/pages", cwd=project)
    assert (r.returncode, r.stdout) == (1, f"✗ No space.manifest.json found in {tool_path(nested)}\n")


@pytest.mark.parametrize("argv", [["validate"], ["build", "--entry-only"], ["clean"], ["check"], ["run"]])
@pytest.mark.parametrize("bad,message", [
    ("missing", "✗ Project folder not found: {}"),
    ("file", "✗ Not a folder: {}"),
    ("empty", "✗ No space.manifest.json found in {}"),
])
def test_bad_path(project, argv, bad, message):
    (project / "file").write_text("x")
    (project / "empty").mkdir()
    write_manifest(project / "good")
    r = run(*argv, "--path", bad, cwd=project, timeout=30)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == message.format(tool_path(project / bad)) + "\n"
    assert sorted(os.listdir(project)) == ["empty", "file", "good"]


def test_path_without_its_value_is_a_parse_error(project):
    for argv in (["validate", "-C"], ["validate", "--path"]):
        r = run(*argv, cwd=project)
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith("Error: flag needs an argument: ")


@pytest.mark.parametrize("argv", [["scaffold", "x", "-C", "."], ["version", "-C", "."], ["login", "--path", "."]])
def test_commands_without_a_project_have_no_path_flag(project, argv):
    r = run(*argv, cwd=project)
    assert r.returncode == 1 and "unknown" in r.stderr and r.stdout == ""


def test_scaffold_does_not_walk(project, nested):
    r = run("scaffold", "fresh", cwd=nested, env={"PATH": "/nonexistent"})
    assert "Using project" not in r.stdout
    assert (nested / "fresh" / "space.manifest.json").exists()


@pytest.mark.parametrize("argv,named", [
    (["clean", "--all", "-C", ""], "-C"),
    (["clean", "--all", "-C="], "-C"),
    (["clean", "--all", "--path="], "--path"),
    (["clean", "--all", "--path", ""], "--path"),
    (["build", "--entry-only", "-C", ""], "-C"),
    (["space", "validate", "--path="], "--path"),
])
def test_an_empty_project_folder_is_an_error_and_touches_nothing(project, argv, named):
    # `clean --all -C "$SPACE_DIR"` with the variable unset must not clean the
    # folder it stands in.
    write_manifest(project)
    for name in ("node_modules", "dist"):
        (project / name).mkdir()
    (project / "package-lock.json").write_text("{}")
    r = run(*argv, cwd=project)
    assert r.returncode == 1, r.stdout
    assert f"empty folder name for {named}" in r.stderr + r.stdout
    assert "Removed" not in r.stdout
    assert sorted(p.name for p in project.iterdir()) == ["dist", "node_modules", "package-lock.json",
                                                         "space.manifest.json"]


# Paths longer than the system takes (4096 bytes on Linux): a working folder
# so deep that no call can name it whole, reached step by step.
DEEP = ["d" * 200] * 25


def deep_folder(base):
    """Makes base/d…/d… (25 levels of 200) step by step; returns its full path."""
    fd = os.open(base, os.O_RDONLY)
    try:
        for name in DEEP:
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return os.path.join(str(base), *DEEP)


def run_deep_in(base, *argv, manifest=True):
    """Runs the binary in the deep folder under `base` (with a manifest there, or not)."""
    deep_folder(base)
    script = ("import os, sys, subprocess\n"
              "os.chdir(sys.argv[1])\n"
              f"for name in {DEEP!r}: os.chdir(name)\n"
              "if sys.argv[2] == '1': open('space.manifest.json', 'w').write(sys.argv[3])\n"
              "r = subprocess.run(sys.argv[4:], capture_output=True, text=True)\n"
              "sys.stdout.write(r.stdout); sys.stderr.write(r.stderr); sys.exit(r.returncode)\n")
    return subprocess.run([sys.executable, "-c", script, str(base), "1" if manifest else "0", json.dumps(MANIFEST),
                           *command(*argv)], capture_output=True, text=True, timeout=120)


TOO_LONG = ("✗ The working folder's path is too long for the system — run this from a shorter path, or name the "
            "project with --path and its full path")


@pytest.mark.skipif(UNDER_WINE, reason="the limit is the Linux system's")
@pytest.mark.parametrize("manifest", [True, False], ids=["manifest here", "none here"])
@pytest.mark.parametrize("argv", [["validate"], ["build", "--entry-only"], ["clean"], ["validate", "-C", "."]])
def test_a_working_folder_too_deep_to_name_says_so(project, argv, manifest):
    """Not "no manifest found" while the manifest is there: what is wrong is the path."""
    r = run_deep_in(project, *argv, manifest=manifest)
    assert (r.returncode, r.stdout, r.stderr) == (1, TOO_LONG + "\n", ""), (r.stdout, r.stderr)


@pytest.mark.skipif(UNDER_WINE, reason="the limit is the Linux system's")
def test_a_working_folder_too_deep_to_name_takes_a_full_project_path(project):
    write_manifest(project / "elsewhere")
    r = run_deep_in(project, "validate", "-C", str(project / "elsewhere"), manifest=False)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.startswith('✓ Valid! Space "demo" v0.1.0\n'), r.stdout


@pytest.mark.skipif(UNDER_WINE, reason="the limit is the Linux system's")
@pytest.mark.parametrize("named", ["project", "new space"])
def test_a_path_too_long_for_the_system_is_shown_once_shortened(project, named):
    if named == "project":
        path = deep_folder(project)
        argv = ["validate", "-C", path]
    else:
        argv = ["scaffold", "x" * 5000]
        path = os.path.join(project, argv[1])
    r = run(*argv, cwd=project)
    assert r.returncode == 1
    [line] = [line for line in (r.stdout + r.stderr).splitlines() if line.endswith("file name too long")]
    assert line.count(path[:60] + "…" + path[-60:]) == 1 and len(line) < 300, line
