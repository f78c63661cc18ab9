"""`publish` against the loopback fake portal, with real git and a bare remote."""
import json
import os
import pathlib
import re
import resource
import signal
import subprocess
import tarfile
import time

import pytest

from conftest import BIN, run
from publish_portal import Portal
from tmux_session import TmuxSession

MANIFEST = """{
  "id": "demo-space",
  "name": "Demo Space",
  "version": "1.2.3",
  "description": "A space for the publish tests",
  "author": {"name": "Tests"},
  "icon": "i-lucide-box",
  "scope": "both",
  "navigation": {"label": "Demo", "icon": "i-lucide-box", "to": "demo-space", "order": 1},
  "pages": [{"path": "", "label": "Home", "icon": "i-lucide-home", "default": true}]
}
"""
PACKAGE = '{\n  "name": "demo-space",\n  "version": "1.2.3",\n  "private": true\n}\n'
TOKEN = "tok-secret-123"
NO_TERMINAL = "no terminal to ask on — pass --yes to publish without questions"


def write_space(proj, manifest=MANIFEST, package=PACKAGE):
    (proj / "space.manifest.json").write_text(manifest)
    (proj / "package.json").write_text(package)
    (proj / "src").mkdir(exist_ok=True)
    (proj / "src" / "main.ts").write_text("export const answer = 42\n")
    (proj / "README.md").write_text("not packed\n")


def login(home, portal_url, user=True, name="Ada Tester"):
    folder = home / ".norvane"
    folder.mkdir(exist_ok=True)
    creds = {"token": TOKEN, "portal": portal_url}
    if user:
        creds["user"] = {"id": "u1", "name": name, "email": "ada@example.com"}
    path = folder / "credentials.json"
    path.write_text(json.dumps(creds))
    path.chmod(0o600)


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True,
                          env={**os.environ, "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
                               "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}).stdout


def make_repo(proj, remote):
    """Commits the project and pushes it to a new bare remote."""
    git("init", "-q", "--bare", str(remote), cwd=proj.parent)
    git("init", "-q", "-b", "main", cwd=proj)
    git("config", "user.name", "T", cwd=proj)
    git("config", "user.email", "t@example.com", cwd=proj)
    git("add", "-A", cwd=proj)
    git("commit", "-q", "-m", "first", cwd=proj)
    git("remote", "add", "origin", str(remote), cwd=proj)
    git("push", "-q", "-u", "origin", "main", cwd=proj)


def leftovers(tmp):
    return sorted(p.name for p in pathlib.Path(tmp).glob("space-source-*"))


@pytest.fixture
def space(project):
    write_space(project)
    return project


@pytest.fixture
def portal():
    with Portal() as p:
        yield p


@pytest.fixture
def home(project):
    return pathlib.Path(os.environ["HOME"])


def publish(proj, *args, **kw):
    return run("publish", *args, cwd=proj, **kw)


def upload_ok(portal):
    assert len(portal.uploads) == 1
    up = portal.uploads[0]
    assert up.problems == []
    assert up.chunked and up.content_length is None
    assert up.headers["authorization"] == f"Bearer {TOKEN}"
    return up


# ----------------------------------------------------------------- portal answers

SUMMARY = ("\n  Space:   Demo Space\n  Version: v1.2.3\n  Server:  {url}\n  Author:  Ada Tester\n\n"
           "● Packing source...\n✓ Packing source...\n✓ Source packed ({size})\n"
           "● Uploading & building...\n")

ANSWERS = [
    # status, body, exit code, the lines after the upload
    (200, {"status": "approved"}, 0, "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.3\n\n"),
    (200, {"status": "pending_review", "space": {"id": "demo-space", "version": "1.2.3", "status": "review"}}, 0,
     "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.3\n"
     "  Status: pending review — your space will be available after approval.\n\n"),
    (200, {"status": "build_failed", "log": "vite: error TS2304\nline two"}, 0,
     "✓ Uploading & building...\n\n✗ Build failed on server:\nvite: error TS2304\nline two\n\n"),
    (200, {"status": "build_failed"}, 0, "✓ Uploading & building...\n\n✗ Build failed on server:\n\n"),
    (200, {"status": "queued", "build": {"checksum": "abc123", "size": 1023, "duration": "3.2s"}}, 0,
     "✓ Uploading & building...\n\n● Status: queued\n  Checksum: abc123\n  Size:     1023 B\n"
     "  Duration: 3.2s\n\n"),
    (200, {"status": "approved", "build": {"size": 1536}}, 0,
     "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.3\n  Checksum: \n  Size:     1.5 KB\n"
     "  Duration: \n\n"),
    (200, {"status": "approved", "build": {"size": 1048575, "checksum": "c", "duration": "1m"}}, 0,
     "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.3\n  Checksum: c\n  Size:     1024.0 KB\n"
     "  Duration: 1m\n\n"),
    (200, {"status": "approved", "build": {"size": 2621440, "checksum": "c", "duration": "1m"}}, 0,
     "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.3\n  Checksum: c\n  Size:     2.5 MB\n"
     "  Duration: 1m\n\n"),
    (401, {"error": "token expired"}, 1,
     "✗ Uploading & building... — failed: authentication failed — run 'norvane login' to re-authenticate\n"
     "✗ authentication failed — run 'norvane login' to re-authenticate\n"),
    (403, {"error": "not the owner of demo-space"}, 1,
     "✗ Uploading & building... — failed: not the owner of demo-space\n✗ not the owner of demo-space\n"),
    (403, {"errors": ["suspended"]}, 1, "✗ Uploading & building... — failed: suspended\n✗ suspended\n"),
    (403, {}, 1, "✗ Uploading & building... — failed: server returned 403\n✗ server returned 403\n"),
    (422, {"errors": ["id is taken", "version must grow"]}, 1,
     "✗ Uploading & building... — failed: id is taken; version must grow\n✗ id is taken; version must grow\n"),
    (500, "<html>Internal Server Error</html>", 1,
     "✗ Uploading & building... — failed: unexpected response: <html>Internal Server Error</html>\n"
     "✗ unexpected response: <html>Internal Server Error</html>\n"),
    (200, {"status": 7}, 1,
     "✗ Uploading & building... — failed: unexpected response: {\"status\": 7}\n"
     "✗ unexpected response: {\"status\": 7}\n"),
]


@pytest.mark.parametrize("status,body,code,tail", ANSWERS, ids=[f"{a[0]}-{i}" for i, a in enumerate(ANSWERS)])
def test_every_portal_answer(space, home, portal, tmp_path, status, body, code, tail):
    portal.answer(status, body, "application/json" if isinstance(body, dict) else "text/html")
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == code, r.stdout + r.stderr
    size = re.search(r"Source packed \(([^)]*)\)", r.stdout).group(1)
    assert r.stdout == SUMMARY.format(url=portal.url, size=size) + tail
    assert r.stderr == ""
    up = upload_ok(portal)
    assert [e[0] for e in up.entries] == ["space.manifest.json", "package.json", "src/main.ts"]
    assert up.source_type == "application/octet-stream"
    assert re.fullmatch(r"space-source-\d+\.tar\.gz", up.source_name)
    assert json.loads(up.manifest)["id"] == "demo-space" and "\n" not in up.manifest
    assert leftovers(tmp_path) == []


def test_unreachable_portal(space, home, tmp_path):
    with Portal() as gone:
        url = gone.url
    login(home, url)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert re.search(r"^✗ upload failed: .+$", r.stdout, re.M), r.stdout
    assert leftovers(tmp_path) == []


def test_portal_closing_mid_upload(space, home, portal, tmp_path):
    (space / "src" / "big.bin").write_bytes(os.urandom(3 << 20))
    portal.close_after = 64 * 1024
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert re.search(r"^✗ upload failed: .+$", r.stdout, re.M), r.stdout
    assert leftovers(tmp_path) == []


def test_not_logged_in(space):
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert r.stdout == "✗ not logged in — run 'norvane login' first\n  Run 'norvane login' to authenticate.\n"


def test_token_from_the_environment_needs_no_file(space, home, portal, tmp_path):
    r = publish(space, "--yes", env={"NORVANE_TOKEN": TOKEN, "NORVANE_PORTAL": portal.url})
    assert r.returncode == 0, r.stdout
    upload_ok(portal)
    assert not (home / ".norvane" / "credentials.json").exists()
    assert TOKEN not in r.stdout


def test_no_author_line_without_a_user(space, home, portal):
    login(home, portal.url, user=False)
    r = publish(space, "--yes")
    assert r.returncode == 0
    assert "Author:" not in r.stdout


def test_over_the_limit(space, home, portal, tmp_path):
    login(home, portal.url)
    with open(space / "src" / "huge.bin", "wb") as f:
        f.truncate(50 * 1024 * 1024)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert r.stdout.endswith("✗ Packing source... — failed: source exceeds maximum size of 50MB\n"
                             "✗ source exceeds maximum size of 50MB\n")
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


def test_link_out_of_the_project_is_refused(space, home, portal, tmp_path):
    login(home, portal.url)
    secret = tmp_path / "id_rsa"
    secret.write_text("PRIVATE KEY")
    (space / "src" / "key").symlink_to(secret)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert f"✗ open {space}/src/key: resolves to {secret}, outside {space}\n" in r.stdout
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


def test_without_a_terminal_the_last_question_fails(space, home, portal, tmp_path):
    login(home, portal.url)
    r = publish(space)
    assert r.returncode == 1
    assert r.stdout.endswith("  Author:  Ada Tester\n\n")
    assert r.stderr.startswith(f"Error: {NO_TERMINAL}\n")
    assert portal.uploads == []


# ----------------------------------------------------------------- --dry-run

def test_dry_run_lists_the_archive_without_login(space, tmp_path):
    (space / "src" / "b.ts").write_text("b" * 1536)
    (space / "src" / "debug.log").write_text("skipped")
    r = publish(space, "--dry-run")
    assert r.returncode == 0, r.stdout + r.stderr
    archive = re.search(r"^  Archive: (.+)$", r.stdout, re.M).group(1)
    manifest_size = len(MANIFEST)
    assert r.stdout == (
        "Files to upload (4):\n"
        f"  {f'{manifest_size} B':>10}  space.manifest.json\n"
        f"  {f'{len(PACKAGE)} B':>10}  package.json\n"
        f"  {'1.5 KB':>10}  src/b.ts\n"
        f"  {'25 B':>10}  src/main.ts\n"
        "\n"
        f"  Total:   {(manifest_size + len(PACKAGE) + 1536 + 25) / 1024:.1f} KB of 50.0 MB allowed\n"
        f"  Archive: {archive}\n"
        "\n  Space:   Demo Space\n  Version: v1.2.3\n\n"
        "● Dry run: nothing was uploaded.\n")
    assert leftovers(tmp_path) == []


def test_dry_run_through_a_symlinked_executable(space, tmp_path):
    """npm's bin entry is a link: the on-demand library that packs the archive
    is found beside the real executable, not beside the link."""
    link = tmp_path / "bin" / "norvane"
    link.parent.mkdir()
    link.symlink_to(os.path.realpath(BIN))
    r = subprocess.run([str(link), "publish", "--dry-run"], cwd=space, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "● Dry run: nothing was uploaded.\n" in r.stdout


def test_dry_run_over_the_limit_exits_1(space, tmp_path):
    with open(space / "src" / "huge.bin", "wb") as f:
        f.truncate(50 * 1024 * 1024)
    r = publish(space, "--dry-run")
    assert r.returncode == 1
    assert "  50.0 MB  src/huge.bin\n" in r.stdout
    assert "Archive:" not in r.stdout
    assert r.stdout.endswith("✗ source exceeds maximum size of 50MB\n")
    assert leftovers(tmp_path) == []


def test_dry_run_changes_nothing_in_git(space, tmp_path):
    make_repo(space, tmp_path / "remote.git")
    git("tag", "v1.2.3", cwd=space)
    r = publish(space, "--dry-run")
    assert r.returncode == 0
    assert "already tagged" not in r.stdout
    assert git("status", "--porcelain", cwd=space) == ""
    assert git("tag", cwd=space) == "v1.2.3\n"


LEFT_OUT = [(".env", "SECRET=1"), (".git/config", "[remote]"), ("node_modules/pkg/index.js", "module"),
            ("src/debug.log", "log"), ("README.md", None)]


@pytest.mark.parametrize("args", [["--dry-run"], ["--yes"]])
@pytest.mark.parametrize("target,content", LEFT_OUT)
def test_link_to_a_left_out_file_is_refused(space, home, portal, tmp_path, args, target, content):
    """A harmless name must not carry a hidden or excluded file into the upload."""
    login(home, portal.url)
    if content is not None:
        (space / target).parent.mkdir(parents=True, exist_ok=True)
        (space / target).write_text(content)
    (space / "src" / "config.ts").symlink_to(os.path.relpath(space / target, space / "src"))
    r = publish(space, *args)
    assert r.returncode == 1, r.stdout
    assert r.stdout.endswith(f"✗ src/config.ts is a link to {target}, which is not packed\n"), r.stdout
    assert "Archive:" not in r.stdout and "Source packed" not in r.stdout
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


def test_link_to_a_packed_file_is_packed(space):
    (space / "src" / "alias.ts").symlink_to("main.ts")
    r = publish(space, "--dry-run")
    assert r.returncode == 0, r.stdout
    assert "  src/alias.ts\n" in r.stdout


def test_names_equal_under_nfc_are_refused(space, tmp_path):
    nfc, nfd = "caf\u00e9.ts", "cafe\u0301.ts"
    (space / "src" / nfc).write_text("composed")
    (space / "src" / nfd).write_text("decomposed")
    r = publish(space, "--dry-run")
    assert r.returncode == 1, r.stdout
    assert r.stdout.endswith(f"✗ src/{nfd} and src/{nfc} are the same name in Unicode normal form (NFC)\n")
    assert leftovers(tmp_path) == []


# ----------------------------------------------------------------- git and versions

def remote_tags(remote):
    return git("tag", cwd=remote).split()


def test_not_a_repository_has_no_warning_and_no_menu(space, home, portal):
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 0
    assert "uncommitted" not in r.stdout and "tagged" not in r.stdout


def test_yes_bump_patch_commits_pushes_and_tags(space, home, portal, tmp_path):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    git("tag", "v1.2.3", cwd=space)
    (space / "package.json").chmod(0o640)
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 0, r.stdout
    size = re.search(r"Source packed \(([^)]*)\)", r.stdout).group(1)
    assert r.stdout == ("⚠ Version 1.2.3 already tagged.\n\n✓ Version bumped to 1.2.4\n"
                        + SUMMARY.format(url=portal.url, size=size).replace("v1.2.3", "v1.2.4")
                        + "✓ Uploading & building...\n\n✓ Published Demo Space v1.2.4\n\n")
    assert '"version": "1.2.4"' in (space / "package.json").read_text()
    assert '"version": "1.2.4"' in (space / "space.manifest.json").read_text()
    assert (space / "package.json").stat().st_mode & 0o777 == 0o640
    assert git("log", "-1", "--format=%s", "main", cwd=remote) == "release: v1.2.4\n"
    assert "v1.2.4" in remote_tags(remote)
    assert json.loads(upload_ok(portal).manifest)["version"] == "1.2.4"


def test_yes_with_a_tagged_version_needs_bump(space, home, portal, tmp_path):
    make_repo(space, tmp_path / "remote.git")
    git("tag", "v1.2.3", cwd=space)
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert r.stdout.endswith("✗ Version 1.2.3 already tagged — pass --bump patch|minor|major|x.y.z\n")
    assert portal.uploads == []


@pytest.mark.parametrize("bump,version", [("minor", "1.3.0"), ("major", "2.0.0"), ("10.0.0", "10.0.0")])
def test_bump_choices_without_a_terminal(space, home, portal, tmp_path, bump, version):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    git("tag", "v1.2.3", cwd=space)
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", bump)
    assert r.returncode == 0, r.stdout
    assert f"✓ Version bumped to {version}\n" in r.stdout
    assert f"v{version}" in remote_tags(remote)


@pytest.mark.parametrize("value", ["1.2", "-1.0.0", "+1.+2.+3", "1.0.0-beta", "1.2.x", " 1.2.3", "1.-2.3", "PATCH"])
def test_bad_bump_value_is_refused_before_anything(space, value):
    r = publish(space, f"--bump={value}")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f'Error: invalid --bump "{value}": want patch, minor, major or x.y.z\n')


def test_version_member_without_the_blank_is_left_alone(project, home, portal, tmp_path):
    write_space(project, MANIFEST.replace('"version": "1.2.3"', '"version":"1.2.3"'))
    remote = tmp_path / "remote.git"
    make_repo(project, remote)
    git("tag", "v1.2.3", cwd=project)
    login(home, portal.url)
    r = publish(project, "--yes", "--bump", "patch")
    assert r.returncode == 0, r.stdout
    assert "✓ Version bumped to 1.2.3\n" in r.stdout
    assert '"version":"1.2.3"' in (project / "space.manifest.json").read_text()
    assert '"version": "1.2.4"' in (project / "package.json").read_text()
    assert json.loads(upload_ok(portal).manifest)["version"] == "1.2.3"


def test_uncommitted_changes_without_a_terminal_cancel(space, home, portal, tmp_path):
    make_repo(space, tmp_path / "remote.git")
    (space / "src" / "new.ts").write_text("untracked\n")
    login(home, portal.url)
    r = publish(space)
    assert r.returncode == 0
    assert r.stdout == "⚠ You have uncommitted changes.\nCancelled.\n"
    r = publish(space, "--yes")
    assert r.returncode == 0
    assert r.stdout.startswith("⚠ You have uncommitted changes.\n\n  Space:")


def test_upload_failure_keeps_the_pushed_bump_and_makes_no_tag(space, home, portal, tmp_path):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    git("tag", "v1.2.3", cwd=space)
    portal.answer(500, {"error": "boom"})
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 1
    assert git("log", "-1", "--format=%s", "main", cwd=remote) == "release: v1.2.4\n"
    assert "v1.2.4" not in remote_tags(remote)


def test_build_failed_still_tags(space, home, portal, tmp_path):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    portal.answer(200, {"status": "build_failed", "log": "oops"})
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 0
    assert remote_tags(remote) == ["v1.2.3"]


def test_archive_holds_what_tar_lists(space, home, tmp_path):
    with Portal(keep_source=True) as p:
        login(home, p.url)
        (space / "src" / "pages").mkdir()
        (space / "src" / "pages" / "index.vue").write_text("<template/>\n")
        assert publish(space, "--yes").returncode == 0
        archive = tmp_path / "copy.tar.gz"
        archive.write_bytes(p.source)
    listing = subprocess.run(["tar", "-tzvf", str(archive)], capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines()]
    assert names == ["space.manifest.json", "package.json", "src/main.ts", "src/pages/index.vue"]
    assert all(line.startswith("-rw-r--r--") for line in listing.splitlines()), listing
    with tarfile.open(archive) as tar:
        assert tar.extractfile("src/main.ts").read() == b"export const answer = 42\n"


def test_uploaded_modes_are_plain(space, home, tmp_path):
    """Extracted as root, the upload must not make a setuid file or one writable by all."""
    modes = {"setuid.sh": (0o4755, 0o755), "setgid.ts": (0o2755, 0o755), "sticky.ts": (0o1644, 0o644),
             "open.ts": (0o777, 0o755), "none.ts": (0o000, 0o644), "private.ts": (0o600, 0o644)}
    for name, (mode, _) in modes.items():
        (space / "src" / name).write_text("x")
        (space / "src" / name).chmod(mode)
    with Portal(keep_source=True) as p:
        login(home, p.url)
        r = publish(space, "--yes")
        assert r.returncode == 0, r.stdout
        archive = tmp_path / "copy.tar.gz"
        archive.write_bytes(p.source)
    with tarfile.open(archive) as tar:
        got = {m.name[len("src/"):]: m.mode for m in tar.getmembers() if m.name.startswith("src/")}
    want = {name: perm for name, (_, perm) in modes.items()} | {"main.ts": 0o644}
    assert got == want


# ----------------------------------------------------------------- the questions on a real terminal

MENU = "Version 1.2.3 exists. What do you want to do?"
LAST = "Publish this space?"


@pytest.fixture
def repo(space, home, portal, tmp_path):
    """A committed space with a bare remote and a login; returns the remote."""
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    login(home, portal.url)
    return remote


@pytest.fixture
def pterm(space, repo):
    session = TmuxSession(cwd=space, height=40)
    yield session
    session.kill()


def start(pterm):
    pterm.run(BIN, "publish")


@pytest.mark.parametrize("keys,goes_on", [(["y"], True), (["n"], False), (["Enter"], False), (["C-c"], False),
                                          (["Left", "Enter"], True)])
def test_uncommitted_changes_question(space, pterm, portal, keys, goes_on):
    (space / "src" / "new.ts").write_text("untracked\n")
    start(pterm)
    screen = pterm.wait_for("y/n choose")
    assert "⚠ You have uncommitted changes.\nPublish anyway?" in screen
    for key in keys:
        pterm.keys(key)
    if goes_on:
        pterm.wait_for(LAST)
        pterm.keys("n")
    code, screen = pterm.wait_exit(timeout=60)
    assert code == 0
    assert "Cancelled.\nEXIT=0" in screen
    assert (LAST in screen) == goes_on
    assert portal.uploads == []


def published_version(pterm, remote, portal, version):
    pterm.wait_for(LAST)
    pterm.keys("y")
    code, screen = pterm.wait_exit(timeout=60)
    assert code == 0, screen
    assert f"✓ Version bumped to {version}" in screen
    assert f"✓ Published Demo Space v{version}" in screen
    assert git("log", "-1", "--format=%s", "main", cwd=remote) == f"release: v{version}\n"
    assert f"v{version}" in remote_tags(remote)
    assert json.loads(upload_ok(portal).manifest)["version"] == version


@pytest.mark.parametrize("keys,version", [(["Enter"], "1.2.4"), (["j", "Enter"], "1.3.0"),
                                          (["Down", "Down", "Enter"], "2.0.0")])
def test_version_menu_bumps(space, repo, pterm, portal, keys, version):
    git("tag", "v1.2.3", cwd=space)
    start(pterm)
    screen = pterm.wait_for("enter choose")
    assert "⚠ Version 1.2.3 already tagged.\n\n" + MENU + "\n> Bump patch  (1.2.4)\n  Bump minor  (1.3.0)\n" \
        "  Bump major  (2.0.0)\n  Enter custom version\n  Cancel\n" in screen
    for key in keys:
        pterm.keys(key)
    published_version(pterm, repo, portal, version)


def test_custom_version_goes_through_the_validator(space, repo, pterm, portal):
    git("tag", "v1.2.3", cwd=space)
    start(pterm)
    pterm.wait_for("enter choose")
    pterm.keys("j", "j", "j", "Enter")
    screen = pterm.wait_for("Enter version")
    assert "> █e.g. 1.0.0" in screen or "e.g. 1.0.0" in screen
    pterm.keys("Enter")  # empty: refused
    pterm.wait_for("✗ must be semver (x.y.z)")
    for text in ["1.2", ".x"]:
        pterm.type(text)
        pterm.keys("Enter")
        screen = pterm.wait_for(lambda s: "✗ must be semver (x.y.z)" in s and "enter submit" in s)
    assert "> 1.2.x" in screen
    for _ in range(5):
        pterm.keys("BSpace")
    pterm.type("10.0.0")
    screen = pterm.wait_for(lambda s: "> 10.0.0" in s)
    assert "must be semver" not in screen
    pterm.keys("Enter")
    published_version(pterm, repo, portal, "10.0.0")


def test_declined_publish_keeps_the_pushed_bump(space, repo, pterm, portal):
    git("tag", "v1.2.3", cwd=space)
    start(pterm)
    pterm.wait_for("enter choose")
    pterm.keys("Enter")
    pterm.wait_for(LAST)
    pterm.keys("Enter")  # starts on no
    code, screen = pterm.wait_exit(timeout=60)
    assert code == 0
    assert "Cancelled.\nEXIT=0" in screen
    assert git("log", "-1", "--format=%s", "main", cwd=repo) == "release: v1.2.4\n"
    assert "v1.2.4" not in remote_tags(repo)
    assert portal.uploads == []


@pytest.mark.parametrize("keys,code,tail", [
    (["j", "j", "j", "j", "Enter"], 0, "Cancelled.\nEXIT=0"),
    (["C-c"], 1, "Error: user aborted\nUsage:"),
    (["j", "j", "j", "Enter", "Escape"], 1, "Error: user aborted\nUsage:"),
])
def test_version_menu_cancel_and_abort(space, repo, pterm, portal, keys, code, tail):
    git("tag", "v1.2.3", cwd=space)
    start(pterm)
    pterm.wait_for("enter choose")
    for key in keys:
        if key == "Escape":
            pterm.wait_for("Enter version")
        pterm.keys(key)
    got, screen = pterm.wait_exit(timeout=60)
    assert got == code, screen
    assert tail in screen
    assert '"version": "1.2.3"' in (space / "package.json").read_text()
    assert portal.uploads == []


def test_last_question_abort_exits_1(space, repo, pterm, portal, tmp_path):
    start(pterm)
    pterm.wait_for(LAST)
    pterm.keys("C-c")
    code, screen = pterm.wait_exit(timeout=60)
    assert code == 1
    assert "Error: user aborted" in screen
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


# ----------------------------------------------------------------- help and completion

def test_flags_in_help_and_completion():
    page = run("publish", "--help").stdout
    for flag in ("--dry-run", "--yes", "--bump string"):
        assert f"      {flag}" in page, page
    for shell in ("bash", "zsh", "fish"):
        script = run("completion", shell).stdout
        for flag in ("dry-run", "yes", "bump"):
            assert re.search(rf"(--|-l ){flag}\b", script), (shell, flag)


# ----------------------------------------------------------------- interruptions and failing writes

def wait_for_upload(portal, timeout=30):
    deadline = time.monotonic() + timeout
    while not portal.uploads:
        assert time.monotonic() < deadline, "no upload arrived"
        time.sleep(0.05)


def test_sigterm_during_the_upload_leaves_no_archive(space, home, portal, tmp_path):
    portal.delay = 30
    login(home, portal.url)
    proc = subprocess.Popen([BIN, "publish", "--yes"], cwd=space, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_upload(portal)
    assert len(leftovers(tmp_path)) == 1
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert out.endswith("✗ Uploading & building... — failed: interrupted\n✗ interrupted\n"), out
    assert leftovers(tmp_path) == []


def test_ctrl_c_during_the_upload_leaves_no_archive(space, repo, pterm, portal, tmp_path):
    portal.delay = 30
    start(pterm)
    pterm.wait_for(LAST)
    pterm.keys("y")
    wait_for_upload(portal)
    pterm.keys("C-c")
    code, screen = pterm.wait_exit(timeout=20)
    assert code == 1
    assert "✗ interrupted" in screen
    assert leftovers(tmp_path) == []
    assert remote_tags(repo) == []


def test_archive_that_cannot_be_written_fails_cleanly(space, home, portal, tmp_path):
    # A file size limit makes the archive's writes fail as a full disk would.
    (space / "src" / "big.bin").write_bytes(os.urandom(1 << 20))
    login(home, portal.url)

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, resource.RLIM_INFINITY))

    r = subprocess.run([BIN, "publish", "--yes"], cwd=space, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, preexec_fn=limit, timeout=60)
    assert r.returncode == 1
    assert re.search(r"^✗ write archive: file too large$", r.stdout, re.M), r.stdout
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


# ----------------------------------------------------------------- git failures around the release

def hook(path, script):
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)


def refuse_commit_by_hook(proj, monkeypatch):
    hook(proj / ".git" / "hooks" / "pre-commit", 'echo "lint: 3 problems \\033[2J" >&2\nexit 1\n')


def remove_identity(proj, monkeypatch):
    # No identity anywhere: none in the repository, an empty HOME, no system
    # file, no variables, and no guessing from the host name.
    git("config", "--unset", "user.name", cwd=proj)
    git("config", "--unset", "user.email", cwd=proj)
    git("config", "user.useConfigOnly", "true", cwd=proj)
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    for name in ("EMAIL", "XDG_CONFIG_HOME", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                 "GIT_COMMITTER_EMAIL"):
        monkeypatch.delenv(name, raising=False)


def lock_the_index(proj, monkeypatch):
    (proj / ".git" / "index.lock").write_text("")


@pytest.mark.parametrize("step,breaker,said", [
    ("commit", refuse_commit_by_hook, "  lint: 3 problems \ufffd[2J\n"),
    ("commit", remove_identity, "  Author identity unknown\n"),
    ("add", lock_the_index, "index.lock': File exists.\n"),
], ids=["hook", "identity", "index-lock"])
def test_failed_release_commit_stops_before_packing(space, home, portal, tmp_path, monkeypatch, step, breaker, said):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    git("tag", "v1.2.3", cwd=space)
    breaker(space, monkeypatch)
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 1, r.stdout
    assert r.stdout.startswith(
        "⚠ Version 1.2.3 already tagged.\n\n"
        f"✗ git {step} failed — package.json and space.manifest.json were rewritten to 1.2.4"
        " and are left uncommitted:\n"), r.stdout
    assert said in r.stdout
    assert "\x1b" not in r.stdout
    assert "Packing" not in r.stdout and "Published" not in r.stdout
    assert portal.uploads == []
    assert leftovers(tmp_path) == []
    assert git("tag", cwd=space) == "v1.2.3\n"
    assert git("log", "-1", "--format=%s", "main", cwd=remote) == "first\n"
    assert '"version": "1.2.4"' in (space / "package.json").read_text()
    assert '"version": "1.2.4"' in (space / "space.manifest.json").read_text()


def test_bump_on_a_detached_head_is_refused_before_writing(space, home, portal, tmp_path):
    make_repo(space, tmp_path / "remote.git")
    git("tag", "v1.2.3", cwd=space)
    git("checkout", "-q", "--detach", cwd=space)
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 1
    assert r.stdout == ("⚠ Version 1.2.3 already tagged.\n\n"
                        "✗ HEAD is detached — check out a branch to commit a version bump on\n")
    assert (space / "package.json").read_text() == PACKAGE
    assert git("status", "--porcelain", cwd=space) == ""
    assert portal.uploads == []


def test_failed_push_of_the_release_commit_is_a_warning(space, home, portal, tmp_path):
    make_repo(space, tmp_path / "remote.git")
    git("branch", "--unset-upstream", cwd=space)
    git("tag", "v1.2.3", cwd=space)
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 0, r.stdout
    assert r.stdout.startswith("⚠ Version 1.2.3 already tagged.\n\n"
                               "⚠ git push failed — the release commit stays local:\n"
                               "  fatal: The current branch main has no upstream branch.\n"), r.stdout
    assert "✓ Version bumped to 1.2.4\n" in r.stdout
    assert "✓ Published Demo Space v1.2.4\n" in r.stdout
    assert git("log", "-1", "--format=%s", cwd=space) == "release: v1.2.4\n"
    assert "v1.2.4" in git("tag", cwd=space).split()
    assert json.loads(upload_ok(portal).manifest)["version"] == "1.2.4"


def test_failed_tag_after_the_upload_is_a_warning(space, home, portal, tmp_path):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    git("tag", "v1.2.3", cwd=space)
    git("tag", "v1.2.4", cwd=space)  # made by hand earlier, on the old commit
    login(home, portal.url)
    r = publish(space, "--yes", "--bump", "patch")
    assert r.returncode == 0, r.stdout
    assert ("✓ Uploading & building...\n"
            "⚠ git tag v1.2.4 failed — the published version is not tagged:\n"
            "  fatal: tag 'v1.2.4' already exists\n"
            "\n✓ Published Demo Space v1.2.4\n") in r.stdout, r.stdout
    assert "git push origin" not in r.stdout
    assert "v1.2.4" not in remote_tags(remote)


def test_rejected_tag_push_is_a_warning(space, home, portal, tmp_path):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    hook(remote / "hooks" / "pre-receive",
         'while read old new ref; do case "$ref" in refs/tags/*) echo "tags are protected"; exit 1;; esac; done\n')
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 0, r.stdout
    assert "✓ Uploading & building...\n⚠ git push origin v1.2.3 failed — the tag stays local:\n" in r.stdout
    assert "remote: tags are protected\n" in r.stdout
    assert "\n✓ Published Demo Space v1.2.3\n" in r.stdout
    assert git("tag", cwd=space) == "v1.2.3\n"
    assert remote_tags(remote) == []


# ----------------------------------------------------------------- answers that are no success

@pytest.mark.parametrize("status", [302, 307])
def test_redirected_upload_is_a_failure(space, home, portal, tmp_path, status):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    target = portal.url + "/api/publish/v2"
    portal.answer(status, "", "text/plain", headers={"Location": target})
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 1
    message = f"upload not accepted: the portal answered {status} with a redirect to {target}"
    assert r.stdout.endswith(f"✗ Uploading & building... — failed: {message}\n✗ {message}\n"), r.stdout
    assert portal.gets == [] and len(portal.uploads) == 1
    assert git("tag", cwd=space) == "" and remote_tags(remote) == []
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("status,body", [(200, "null"), (200, "{}"), (200, '{"build": {"size": 1536}}'),
                                         (200, '{"status": ""}'), (201, "<html>Welcome</html>"), (200, "[]")])
def test_success_status_without_a_result_is_a_failure(space, home, portal, tmp_path, status, body):
    remote = tmp_path / "remote.git"
    make_repo(space, remote)
    portal.answer(status, body, "application/json")
    login(home, portal.url)
    r = publish(space, "--yes")
    assert r.returncode == 1
    assert r.stdout.endswith(f"✗ unexpected response: {body}\n"), r.stdout
    assert git("tag", cwd=space) == "" and remote_tags(remote) == []


# ----------------------------------------------------------------- outside text on the terminal

ESC = "\x1b[2J\x1b]0;PWNED\x07"
SAFE = "\ufffd[2J\ufffd]0;PWNED\ufffd"

OUTSIDE_TEXT = [
    (403, {"error": ESC + "✓ Published OK"}, 1, f"✗ {SAFE}✓ Published OK\n"),
    (422, {"errors": [ESC, "two\nlines"]}, 1, f"✗ {SAFE}; two\ufffdlines\n"),
    (500, ESC + "<html>", 1, f"✗ unexpected response: {SAFE}<html>\n"),
    (200, {"status": ESC, "build": {"checksum": ESC, "size": 1, "duration": ESC + "s"}}, 0,
     f"● Status: {SAFE}\n  Checksum: {SAFE}\n  Size:     1 B\n  Duration: {SAFE}s\n\n"),
    (200, {"status": "build_failed", "log": f"line one\r\n{ESC}\nline three\r"}, 0,
     f"✗ Build failed on server:\nline one\n{SAFE}\nline three\ufffd\n\n"),
]


@pytest.mark.parametrize("status,body,code,tail", OUTSIDE_TEXT, ids=[str(i) for i in range(len(OUTSIDE_TEXT))])
def test_portal_text_cannot_steer_the_terminal(space, home, portal, status, body, code, tail):
    portal.answer(status, body, "application/json" if isinstance(body, dict) else "text/html")
    login(home, portal.url, name="Ada\x1b[8m")  # the name the portal gave at login
    r = publish(space, "--yes")
    assert r.returncode == code, r.stdout
    assert "  Author:  Ada\ufffd[8m\n" in r.stdout
    assert r.stdout.endswith(tail), r.stdout
    assert not set(r.stdout) & {"\x1b", "\x07", "\r"}


def test_dry_run_escapes_file_names(space):
    (space / "src" / "a\nb.ts").write_text("x")
    (space / "src" / "\x1b[2Jc.ts").write_text("x")
    r = publish(space, "--dry-run")
    assert r.returncode == 0, r.stdout
    assert "  src/\\u001b[2Jc.ts\n" in r.stdout
    assert "  src/a\\nb.ts\n" in r.stdout
    assert "\x1b" not in r.stdout


# ----------------------------------------------------------------- a closed output pipe

def test_closed_output_pipe_exits_1_and_leaves_no_archive(space, home, portal, tmp_path):
    # head has read its lines and gone long before the portal answers, so the
    # lines after the upload meet a pipe nobody reads.
    portal.delay = 2
    login(home, portal.url)
    r = subprocess.run(["bash", "-c", '"$0" publish --yes | head -3; echo "status=${PIPESTATUS[0]}"', BIN],
                       cwd=space, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.stdout.endswith("\nstatus=1\n"), r.stdout + r.stderr
    assert r.stdout.startswith("\n  Space:   Demo Space\n")
    assert "could not write to standard output" in r.stderr
    assert len(portal.uploads) == 1
    assert leftovers(tmp_path) == []


# ----------------------------------------------------------------- the manifest's rules

@pytest.mark.parametrize("args", [["--yes"], ["--dry-run"]])
def test_invalid_manifest_stops_before_anything(project, home, portal, tmp_path, args):
    bad = json.loads(MANIFEST)
    bad["description"] = ""
    bad["scope"] = "everywhere"
    write_space(project, json.dumps(bad, indent=2))
    make_repo(project, tmp_path / "remote.git")
    git("tag", "v1.2.3", cwd=project)
    login(home, portal.url)
    r = publish(project, *args, "--bump", "patch")
    assert r.returncode == 1
    assert r.stdout == ('✗ Manifest validation failed:\n  - description: must be a string\n'
                        '  - scope: must be "company", "project", or "both"\n')
    assert portal.uploads == []
    assert git("status", "--porcelain", cwd=project) == ""
    assert leftovers(tmp_path) == []


# ----------------------------------------------------------------- unreadable folders

def without_dac_override(cmd):
    """Runs `cmd` so that file permissions hold for it, root included."""
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", *cmd]


@pytest.mark.parametrize("mode,failing", [(0o000, "open {d}"), (0o111, "open {d}"), (0o444, "lstat {d}/a.ts")])
def test_unreadable_folder_stops_the_packing(space, home, portal, tmp_path, mode, failing):
    locked = space / "src" / "locked"
    locked.mkdir()
    (locked / "a.ts").write_text("x")
    login(home, portal.url)
    locked.chmod(mode)
    try:
        r = subprocess.run(without_dac_override([BIN, "publish", "--yes"]), cwd=space, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
    finally:
        locked.chmod(0o755)
    message = failing.format(d=locked) + ": permission denied"
    assert r.returncode == 1, r.stdout
    assert r.stdout.endswith(f"✗ Packing source... — failed: {message}\n✗ {message}\n"), r.stdout
    assert portal.uploads == []
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("where", ["variable", "file"])
def test_a_token_with_a_line_break_is_refused_before_anything_is_sent(space, home, portal, tmp_path, where):
    token = "tok\r\nX-Injected: yes"
    env = {"NORVANE_TOKEN": token, "NORVANE_PORTAL": portal.url} if where == "variable" else {}
    if where == "file":
        login(home, portal.url)
        path = home / ".norvane" / "credentials.json"
        path.write_text(json.dumps({**json.loads(path.read_text()), "token": token}))
    r = publish(space, "--yes", env=env)
    assert r.returncode == 1, r.stdout
    assert "holds a character no token has" in r.stdout and "X-Injected" not in r.stdout
    assert portal.uploads == []
