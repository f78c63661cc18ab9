"""run: installing dist/ into ~/.norvane/spaces/<id>/."""
import contextlib
import fcntl
import hashlib
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from norvane_test import BIN, run, tool_path


def make_project(root, space_id="my-space", files=None):
    """A project folder with a manifest for `space_id` and the given dist/ files."""
    (root / "space.manifest.json").write_text(json.dumps({"id": space_id, "name": "X", "version": "0.1.0"}))
    for rel, data in (files or {}).items():
        path = root / "dist" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def spaces(project):
    return pathlib.Path(os.environ["HOME"]) / ".norvane" / "spaces"


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def files_under(root, read=pathlib.Path.read_bytes):
    """Relative path -> read(file), or None for folders and when `read` is None."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames:
            out[os.path.relpath(os.path.join(dirpath, n), root) + "/"] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root)] = read(pathlib.Path(p)) if read else None
    return out


def test_installs_dist_with_identical_bytes(project):
    files = {"space-my-space.iife.js": os.urandom(3 << 20), "manifest.json": b'{"id":"my-space"}\n',
             "brain/agent.brain": bytes(range(256)) * 4}
    make_project(project, files=files)
    r = run("run", cwd=project)
    target = spaces(project) / "my-space"
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("● Installing my-space...\n")
    assert r.stdout.endswith(f'✓ Installing my-space...\n\n  Installed "my-space" to {tool_path(target)}\n'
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
    ("no manifest", "✗ No space.manifest.json found in current directory\n"
                     "  Run it in a space project, or name one with --path DIR.\n"),
    ("bad manifest", "✗ invalid JSON in space.manifest.json: invalid character 'n' looking for beginning of object "
                     "key string at line 1, column 3\n  1 | { not json\n    |   ^\n"),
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
    assert r.stdout.startswith(message) and r.stdout.count("\n") == max(1, message.count("\n"))
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()


@pytest.mark.parametrize("space_id", ["..", ".", "", "a/b", "a\\b", "../escape"])
def test_unsafe_ids_are_refused_before_anything_is_created(project, space_id):
    make_project(project, space_id, files={f"space-{space_id}.iife.js": b"bundle"})
    r = run("run", cwd=project)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f'✗ Invalid space id "{space_id}": it must be a single folder name\n'
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()
    assert not (project.parent / "escape").exists()


@pytest.mark.parametrize("space_id,shown", [
    ("a\0", "a\\u0000"), ("a\x1b[31m", "a\\u001b[31m"), ("tab\there", "tab\\there"), ("del\x7f", "del\\u007f"),
    ("csi\u009b2J", "csi\\u009b2J"), ("nl\n", "nl\\n"),
])
def test_ids_with_control_characters_are_refused(project, space_id, shown):
    # The bundle check finds "space-a" when the id's NUL cuts the file name
    # short; the id must be refused all the same.
    make_project(project, space_id, files={"space-a": b"bundle", "space-a.iife.js": b"bundle"})
    r = run("run", cwd=project)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f'✗ Invalid space id "{shown}": it must not contain control characters\n'
    assert not (pathlib.Path(os.environ["HOME"]) / ".norvane").exists()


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
        cause = (f"failed to open {project}/dist/brain/pipe: open {project}/dist/brain/pipe: "
                 "is a FIFO, not a regular file")
    elif case == "link out of the project":
        (project.parent / "secret.txt").write_text("secret")
        os.symlink("../../../secret.txt", project / "dist/brain/leak")
        cause = (f"failed to open {project}/dist/brain/leak: open {project}/dist/brain/leak: "
                 f"resolves to {os.path.realpath(project.parent / 'secret.txt')}, "
                 f"outside {os.path.realpath(project / 'dist')}")
    else:
        os.symlink("missing.js", project / "dist/brain/gone")
        cause = (f"failed to open {project}/dist/brain/gone: open {project}/dist/brain/gone: "
                 "no such file or directory")
    r = run("run", cwd=project, timeout=20)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout.endswith(f"✗ Installing my-space... — failed: {cause}\n")
    assert "✓" not in r.stdout and "Installed" not in r.stdout


# ---- interruption ------------------------------------------------------------

def make_big_project(project, old_files, count=3000, size=1 << 20):
    """A project whose dist/ holds `count` hard links to one file of `size`
    bytes: a copy of several gigabytes that takes seconds, made in no time.
    The install folder already holds `old_files`."""
    make_project(project, "big", files={"space-big.iife.js": b"new bundle", "chunks/0.js": os.urandom(size)})
    for i in range(1, count):
        os.link(project / "dist/chunks/0.js", project / f"dist/chunks/{i}.js")
    target = spaces(project) / "big"
    for rel, data in old_files.items():
        (target / rel).parent.mkdir(parents=True, exist_ok=True)
        (target / rel).write_bytes(data)
    return target


def staging_folders(target):
    """The staging folders of an install beside the install folder `target`."""
    return sorted(target.parent.glob(f".{target.name}.stage*"))


def wait_for_copying(target, old_files, timeout=60):
    """Waits until the copy has written a file into its staging folder."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(set(files_under(s, read=None)) - {"chunks/"} for s in staging_folders(target)):
            return
        time.sleep(0.02)
    raise AssertionError("the copy did not start")


OLD_INSTALL = {"space-big.iife.js": b"old bundle", "chunks/0.js": b"old chunk"}


def assert_old_install_whole(target):
    """No temporary files, nothing of the unfinished install, the earlier one whole."""
    assert staging_folders(target) == []
    assert files_under(target, read=None) == {"space-big.iife.js": None, "chunks/": None, "chunks/0.js": None}
    assert files_under(target) == {**OLD_INSTALL, "chunks/": None}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_stops_the_copy_at_the_next_file(project, sig):
    target = make_big_project(project, OLD_INSTALL)
    proc = subprocess.Popen([BIN, "run"], cwd=project, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for_copying(target, OLD_INSTALL)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (1, "")
    assert out == "● Installing big...\n✗ Installing big... — failed: interrupted\n"
    assert_old_install_whole(target)


def test_q_on_the_terminal_stops_the_copy(project, term):
    target = make_big_project(project, OLD_INSTALL)
    script = project / "go.sh"
    script.write_text(f"cd {project} && HOME={os.environ['HOME']} {BIN} run\n")
    term.run("sh", str(script))
    term.wait_for("Installing big...", timeout=30)
    wait_for_copying(target, OLD_INSTALL)
    term.keys("q")
    code, screen = term.wait_exit(timeout=60)
    assert code == 1
    assert "✗ Installing big... — failed: interrupted" in screen
    assert "Installed" not in screen
    assert_old_install_whole(target)


# ---- the destination side ------------------------------------------------------

def test_links_in_the_install_folder_are_replaced_not_written_through(project, tmp_path):
    make_project(project, files={"space-my-space.iife.js": b"bundle", "manifest.json": b"{}\n",
                                 "brain/agent.brain": b"agent"})
    precious = tmp_path / "precious.txt"
    precious.write_bytes(b"precious")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = spaces(project) / "my-space"
    target.mkdir(parents=True)
    os.symlink(precious, target / "manifest.json")
    os.symlink(elsewhere, target / "brain")
    os.symlink(tmp_path / "nowhere", target / "space-my-space.iife.js")
    r = run("run", cwd=project)
    assert r.returncode == 0, r.stdout
    assert precious.read_bytes() == b"precious"
    assert os.listdir(elsewhere) == []
    assert not (tmp_path / "nowhere").exists()
    assert files_under(target) == {"space-my-space.iife.js": b"bundle", "manifest.json": b"{}\n",
                                   "brain/": None, "brain/agent.brain": b"agent"}
    assert not any(os.path.islink(os.path.join(d, n)) for d, ds, fs in os.walk(target) for n in ds + fs)


def test_install_folder_that_is_a_link_is_replaced(project, tmp_path):
    make_project(project, files={"space-my-space.iife.js": b"bundle"})
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    spaces(project).mkdir(parents=True)
    os.symlink(elsewhere, spaces(project) / "my-space")
    r = run("run", cwd=project)
    assert r.returncode == 0, r.stdout
    assert os.listdir(elsewhere) == []
    assert not os.path.islink(spaces(project) / "my-space")
    assert files_under(spaces(project) / "my-space") == {"space-my-space.iife.js": b"bundle"}


def test_installed_files_get_the_default_mode_or_keep_their_own(project):
    make_project(project, files={"space-my-space.iife.js": b"bundle", "new.js": b"new"})
    os.chmod(project / "dist/new.js", 0o700)
    target = spaces(project) / "my-space"
    target.mkdir(parents=True)
    (target / "space-my-space.iife.js").write_bytes(b"old")
    os.chmod(target / "space-my-space.iife.js", 0o600)
    r = run("run", cwd=project)
    assert r.returncode == 0, r.stdout
    assert oct(os.stat(target / "new.js").st_mode & 0o7777) == oct(0o666 & ~current_umask())
    assert oct(os.stat(target / "space-my-space.iife.js").st_mode & 0o7777) == oct(0o600)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.fixture
def small_spaces_fs(project):
    """The spaces folder on a 4 MB tmpfs of its own (needs root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    folder = spaces(project)
    folder.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr!r}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_full_disk_leaves_the_old_install_whole(project, small_spaces_fs):
    old = {"space-my-space.iife.js": os.urandom(1 << 20), "a.js": b"old a", "manifest.json": b"{\"old\":1}\n"}
    target = small_spaces_fs / "my-space"
    for rel, data in old.items():
        (target / rel).parent.mkdir(parents=True, exist_ok=True)
        (target / rel).write_bytes(data)
    # a.js fits; the bundle, which comes after it, does not.
    make_project(project, files={"a.js": b"new a", "space-my-space.iife.js": os.urandom(5 << 20),
                                 "manifest.json": b"{}\n"})
    r = run("run", cwd=project)
    assert (r.returncode, r.stderr) == (1, "")
    last = r.stdout.splitlines()[-1]
    assert last.startswith(f"✗ Installing my-space... — failed: failed to copy to {target}/space-my-space.iife.js: ")
    assert last.endswith(": no space left on device")
    assert "Installed" not in r.stdout
    assert files_under(target) == old


@contextlib.contextmanager
def immutable(path):
    """`path` made immutable (chattr +i, needs root) for the block."""
    if os.geteuid() != 0:
        pytest.skip("chattr +i needs root")
    made = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot make {path} immutable: {made.stderr!r}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


EARLIER = {"space-my-space.iife.js": b"old bundle, longer", "assets/": None, "assets/old.js": b"old chunk",
           "gone/": None, "gone/deep/": None, "gone/deep/x.js": b"x"}


def make_earlier_install(project):
    make_project(project, files={"space-my-space.iife.js": b"new", "assets/new.js": b"new chunk"})
    target = spaces(project) / "my-space"
    target.mkdir(parents=True)
    for rel, data in EARLIER.items():
        if data is None:
            (target / rel).mkdir(parents=True)
        else:
            (target / rel).write_bytes(data)
    return target


@pytest.mark.parametrize("refused", [None, "assets/old.js"])
def test_reinstall_keeps_what_only_the_earlier_install_has(project, refused):
    """The staged tree takes the earlier install's place with what only that
    one had; where such a file refuses a second name (immutable), the files
    are put in place one by one instead, with the same result."""
    target = make_earlier_install(project)
    with immutable(target / refused) if refused else contextlib.nullcontext():
        r = run("run", cwd=project)
        assert r.returncode == 0, r.stdout
        assert files_under(target) == {**EARLIER, "space-my-space.iife.js": b"new", "assets/new.js": b"new chunk"}
    assert staging_folders(target) == []


def test_a_failed_exchange_leaves_the_earlier_install_whole(project):
    target = make_earlier_install(project)
    with immutable(target):
        r = run("run", cwd=project)
        assert (r.returncode, r.stderr) == (1, "")
        last = r.stdout.splitlines()[-1]
        assert last.startswith(f"✗ Installing my-space... — failed: failed to create {target}: rename ")
        assert last.endswith(": operation not permitted")
        assert files_under(target) == EARLIER
    assert staging_folders(target) == []


# ---- concurrent installs --------------------------------------------------------

def make_build(root, tag, size):
    """A project for the space "same" whose every dist/ file is marked with `tag`."""
    root.mkdir()
    make_project(root, "same", files={"space-same.iife.js": tag * (size // len(tag)),
                                      "manifest.json": b'{"build":"' + tag + b'"}\n',
                                      "brain/agent.brain": tag * 100})
    return files_under(root / "dist", read=digest)


def test_concurrent_installs_never_mix_builds(tmp_path, project):
    builds = {}
    for tag in (b"A", b"B"):
        builds[tag] = make_build(tmp_path / tag.decode(), tag, 50 << 20)
    target = spaces(project) / "same"
    for round_ in range(10):
        procs = [subprocess.Popen([BIN, "run"], cwd=tmp_path / tag.decode(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for tag in builds]
        outs = [p.communicate(timeout=120) for p in procs]
        assert [p.returncode for p in procs] == [0, 0], outs
        installed = files_under(target, read=digest)
        assert installed in (builds[b"A"], builds[b"B"]), f"round {round_}: a mix of both builds"


@contextlib.contextmanager
def run_behind_a_held_lock(project):
    """Starts `norvane run` of a small project while another holder has the
    install lock; yields the process while the lock is still held."""
    make_project(project, files={"space-my-space.iife.js": b"bundle"})
    spaces(project).mkdir(parents=True)
    with open(spaces(project) / ".my-space.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        proc = subprocess.Popen([BIN, "run"], cwd=project, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            yield proc
        except BaseException:
            proc.kill()
            raise


def test_a_waiting_install_says_so_and_then_proceeds(project):
    with run_behind_a_held_lock(project) as proc:
        first = proc.stdout.readline()
        assert first == "● Waiting for another install of my-space to finish...\n"
        time.sleep(0.5)
        assert proc.poll() is None and not (spaces(project) / "my-space").exists()
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, "")
    assert out.startswith("● Installing my-space...\n✓ Installing my-space...\n")
    assert (spaces(project) / "my-space/space-my-space.iife.js").read_bytes() == b"bundle"


def test_a_waiting_install_can_be_interrupted(project):
    with run_behind_a_held_lock(project) as proc:
        assert proc.stdout.readline().startswith("● Waiting for another install")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (1, "")
    assert out == "✗ Installing my-space... — failed: interrupted\n"
    assert not (spaces(project) / "my-space").exists()
