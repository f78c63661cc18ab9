"""`--json`: one JSON document on standard output, everything else on standard error."""
import hashlib
import json
import os
import pathlib
import pty
import subprocess
import sys

import pytest

from fake_portal import FakePortal
from norvane_test import (BIN, SOURCE_DIR, command, install_tool, project_version, run, sanitized, tool_env,
                          tool_path)

SHIM = (SOURCE_DIR / "tests" / "support" / "shims" / "shim.py").resolve()

MANIFEST = {"id": "demo", "name": "Demo", "version": "0.2.0", "description": "A demo",
            "author": {"name": "Me"}, "icon": "i-lucide-box", "scope": "project",
            "navigation": {"label": "Demo", "order": 100}, "pages": [{"path": "", "label": "Home"}]}
NO_MANIFEST = "No space.manifest.json found in current directory"
NOT_LOGGED_IN = "not logged in — run 'norvane login' first"


class World:
    """A project folder, a home folder, a fake portal and a bin folder of stand-ins."""

    def __init__(self, project, tmp_path, portal):
        self.root = project
        self.home = pathlib.Path(os.environ["HOME"])
        self.portal = portal
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        (self.bin / "sh").symlink_to("/bin/sh")
        for name in ("node", "npm", "npx"):
            install_tool(self.bin, name, SHIM)

    def manifest(self, data=MANIFEST):
        (self.root / "space.manifest.json").write_text(data if isinstance(data, str) else json.dumps(data))

    def page(self):
        (self.root / "pages").mkdir(exist_ok=True)
        (self.root / "pages" / "index.vue").write_text("<template><p>hi</p></template>\n")

    def project_tools(self):
        """vue-tsc and eslint in node_modules/.bin, as an install leaves them."""
        bins = self.root / "node_modules" / ".bin"
        bins.mkdir(parents=True, exist_ok=True)
        for name in ("vue-tsc", "eslint"):
            (bins / name).write_text("#!/bin/sh\n")
            (bins / name).chmod(0o755)

    def built(self):
        (self.root / "dist").mkdir(exist_ok=True)
        (self.root / "dist" / "space-demo.iife.js").write_text("/* bundle */\n")

    def login(self, token="stored-tok"):
        creds = self.home / ".norvane" / "credentials.json"
        creds.parent.mkdir(parents=True, exist_ok=True)
        creds.write_text(json.dumps({"token": token, "portal": self.portal.url}))

    def env(self, **extra):
        return {"PATH": str(self.bin), "FORCE_COLOR": "1", "NORVANE_TOKEN": "", **extra}


@pytest.fixture
def world(project, tmp_path):
    with FakePortal() as portal:
        yield World(project, tmp_path, portal)


def document(r):
    """The document on standard output, checked by `python3 -m json.tool`: valid JSON,
    nothing else, no terminal escapes, one line end."""
    assert "\x1b" not in r.stdout, r.stdout
    assert r.stdout.endswith("}\n") and not r.stdout.endswith("\n\n"), r.stdout
    tool = subprocess.run([sys.executable, "-m", "json.tool"], input=r.stdout, capture_output=True, text=True)
    assert tool.returncode == 0, (r.stdout, tool.stderr)
    return json.loads(r.stdout)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# Each case: how to set the world up, the command line, extra environment, the
# exit code, and a check of the document (and of the world afterwards).
CASES = {
    "version": (
        lambda w: None, ["version"], {}, 0,
        lambda d, w: d["version"] == project_version() and d["platform"] in ("linux-x64", "linux-arm64", "win32-x64")),
    "validate": (
        lambda w: w.manifest(), ["validate"], {}, 0,
        # No page file and no package.json: warnings, not errors.
        lambda d, w: (d["id"], d["version"], d["errors"]) == ("demo", "0.2.0", [])
        and d["warnings"] == ["package.json not found",
                              'manifest page "/" maps to "pages/index.vue" but file not found']),
    "space validate": (
        lambda w: (w.manifest(), w.page()), ["space", "validate"], {}, 0,
        lambda d, w: d["warnings"] == ["package.json not found"] and d["id"] == "demo"),
    "validate without manifest": (
        lambda w: None, ["validate"], {}, 1,
        lambda d, w: d["error"] == NO_MANIFEST and d["errors"] == [] and "id" not in d),
    "validate unreadable manifest": (
        lambda w: w.manifest("{"), ["validate"], {}, 1,
        lambda d, w: d["error"] == "invalid JSON in space.manifest.json: unexpected end of JSON input"),
    "validate broken rules": (
        lambda w: w.manifest({"id": "Demo", **{k: v for k, v in MANIFEST.items() if k not in ("id", "icon")}}),
        ["validate"], {}, 1,
        lambda d, w: d["error"] == "Manifest validation failed:" and d["id"] == "Demo"
        and d["errors"] == ["id: must be lowercase alphanumeric with hyphens, starting with a letter",
                            "icon: must be a string"]),
    "build": (
        lambda w: w.manifest(), ["build"], {}, 0,
        lambda d, w: (d["id"], d["version"], d["entryOnly"], d["runtime"]) == (
            "demo", "0.2.0", False, {"name": "node", "version": "v20.0.0"})
        and d["bundle"] == tool_path(w.root / "dist" / "space-demo.iife.js")
        and d["size"] == (w.root / "dist" / "space-demo.iife.js").stat().st_size
        and d["checksum"] == sha256(w.root / "dist" / "space-demo.iife.js")
        and d["builtAt"] == json.loads((w.root / "dist" / "manifest.json").read_text())["build"]["builtAt"]
        and d["manifest"] == tool_path(w.root / "dist" / "manifest.json")),
    "build entry only": (
        lambda w: w.manifest(), ["build", "--entry-only"], {}, 0,
        lambda d, w: d["entryOnly"] is True and d["entry"] == tool_path(w.root / "src" / "entry.ts")
        and "bundle" not in d and (w.root / "src" / "entry.ts").is_file()),
    "build failure": (
        lambda w: w.manifest(), ["build"], {"SHIM_VITE": "fail"}, 1,
        lambda d, w: d["error"] == "exit status 1" and d["runtime"]["name"] == "node" and "bundle" not in d),
    "space build without runtime": (
        lambda w: w.manifest(), ["space", "build"], {"PATH": "/nonexistent"}, 1,
        lambda d, w: d["error"] == "neither bun nor node found in PATH — install one to continue"),
    "run": (
        lambda w: (w.manifest(), w.built()), ["run"], {}, 0,
        lambda d, w: d["installPath"] == tool_path(w.home / ".norvane" / "spaces" / "demo")
        and (w.home / ".norvane" / "spaces" / "demo" / "space-demo.iife.js").is_file()),
    "run without dist": (
        lambda w: w.manifest(), ["run"], {}, 1,
        lambda d, w: d["error"] == "No dist/ directory found. Run 'norvane build' first." and d["id"] == "demo"),
    "run without manifest": (
        lambda w: None, ["run"], {}, 1,
        lambda d, w: d["error"] == NO_MANIFEST),
    "whoami": (
        lambda w: w.login(), ["whoami"], {}, 0,
        lambda d, w: d["loggedIn"] is True and d["portal"] == w.portal.url
        and d["user"] == {"id": "u-1", "name": "Ada", "email": "ada@example.com"}),
    "whoami not logged in": (
        lambda w: None, ["whoami"], {}, 1,
        lambda d, w: d["loggedIn"] is False and d["error"] == NOT_LOGGED_IN),
    "whoami refused": (
        lambda w: (w.login(), setattr(w.portal, "verify_status", 401), setattr(w.portal, "verify_body", "revoked")),
        ["whoami"], {}, 1,
        lambda d, w: d["loggedIn"] is False and d["portal"] == w.portal.url
        and d["error"] == "Failed to verify token: server returned 401: revoked"),
    "publish dry run": (
        lambda w: (w.manifest(), w.page()), ["publish", "--dry-run"], {}, 0,
        lambda d, w: (d["dryRun"], d["id"], d["name"], d["version"], d["tag"]) == (True, "demo", "Demo", "0.2.0",
                                                                                   "v0.2.0")
        # In archive order: the manifest first.
        and d["files"] == [{"name": "space.manifest.json", "size": len(json.dumps(MANIFEST))},
                           {"name": "pages/index.vue", "size": 31}]
        and d["fileCount"] == 2 and d["totalSize"] == 31 + len(json.dumps(MANIFEST))
        and d["limit"] == 50 << 20 and d["archiveSize"] > 0 and d["errors"] == []),
    "publish dry run broken rules": (
        lambda w: w.manifest({**MANIFEST, "scope": "Both"}), ["publish", "--dry-run"], {}, 1,
        lambda d, w: d["error"] == "Manifest validation failed:"
        and d["errors"] == ['scope: must be "company", "project", or "both"'] and "files" not in d),
    "publish needs dry run": (
        lambda w: (w.manifest(), w.login()), ["publish", "--yes"], {}, 1,
        lambda d, w: d["error"] == "publish --json needs --dry-run — a real publish reports on the console only"
        and w.portal.requests == []),
    "check": (
        lambda w: (w.manifest(), w.project_tools()), ["check"], {"SHIM_ESLINT": "warnings"}, 0,
        lambda d, w: d["typeCheck"] == {"passed": True, "problems": 0}
        and d["lint"] == {"passed": True, "problems": 1} and d["warnings"] == ["eslint: 1 problem(s)"]),
    "check fix": (
        lambda w: (w.manifest(), w.project_tools()), ["check", "--fix"], {"SHIM_ESLINT": "errors"}, 1,
        lambda d, w: d["error"] == "Lint failed" and d["lint"] == {"passed": False, "problems": 3}
        and d["typeCheck"] == {"passed": True, "problems": 0} and d["warnings"] == ["eslint: 3 problem(s)"]),
    "check type errors": (
        lambda w: (w.manifest(), w.project_tools()), ["check"], {"SHIM_TSC": "errors"}, 1,
        lambda d, w: d["error"] == "Type check failed" and d["typeCheck"] == {"passed": False, "problems": 2}
        and d["lint"] is None),
    "check without manifest": (
        lambda w: None, ["check"], {}, 1,
        lambda d, w: d["error"] == "No space.manifest.json found — run this from a space directory"
        and "typeCheck" not in d),
}


@pytest.mark.parametrize("name", CASES)
def test_document(world, name):
    setup, argv, env, code, holds = CASES[name]
    setup(world)
    r = run(*argv, "--json", cwd=world.root, env=world.env(**env))
    assert r.returncode == code, (r.stdout, r.stderr)
    doc = document(r)
    assert list(doc)[:2] == (["ok", "warnings"] if code == 0 else ["ok", "error"]), doc
    assert doc["ok"] is (code == 0)
    assert isinstance(doc["warnings"], list)
    assert holds(doc, world), doc
    if code == 1:
        # The error line a person sees says the same, on standard error.
        assert f"✗ {doc['error']}" in r.stderr, r.stderr


def test_the_token_never_shows(world):
    world.login("secret-token-123")
    r = run("whoami", "--json", cwd=world.root, env=world.env())
    assert r.returncode == 0
    assert "secret-token-123" not in r.stdout + r.stderr


def test_childrens_output_and_status_lines_go_to_standard_error(world):
    world.manifest()
    r = run("build", "--json", cwd=world.root, env=world.env())
    assert r.returncode == 0, r.stderr
    document(r)
    for line in ("● Using node v20.0.0", "npm install done", "vite v6.0.0 building for production...",
                 "✓ Building space..."):
        assert line in r.stderr.splitlines(), r.stderr
    # Plain: the status lines on standard error carry no colour either.
    assert "\x1b" not in r.stderr


def test_the_human_output_is_unchanged_without_the_flag(world):
    world.manifest()
    r = run("validate", cwd=world.root, env=world.env())
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith('✓ Valid! Space "demo" v0.2.0\n')


@pytest.mark.parametrize("argv", [["build"], ["check"], ["version"]])
def test_no_escapes_or_spinner_on_a_terminal(world, argv):
    """Standard input and output on a terminal, FORCE_COLOR set: the document
    is still plain, and no spinner frame lands on either stream."""
    world.manifest()
    world.project_tools()
    main, child = pty.openpty()
    proc = subprocess.Popen(command(*argv, "--json"), cwd=world.root, env=tool_env(world.env(TERM="xterm")),
                            stdin=child, stdout=child, stderr=subprocess.PIPE)
    os.close(child)
    out = b""
    while True:
        try:
            data = os.read(main, 65536)
        except OSError:  # the terminal's other end has closed
            break
        if not data:
            break
        out += data
    os.close(main)
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 0, err
    text = out.decode().replace("\r\n", "\n")
    assert "\x1b" not in text, text
    json.loads(text)
    assert "⣾" not in err and "\x1b" not in err


@pytest.mark.parametrize("argv, message", [
    (["validate", "--json", "--bogus"], "Error: unknown flag: --bogus"),
    (["clean", "--json"], "Error: unknown flag: --json"),
    (["version", "--json=maybe"], 'invalid argument "maybe" for "--json" flag'),
])
def test_command_line_errors_keep_their_form(world, argv, message):
    r = run(*argv, cwd=world.root, env=world.env())
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: ") and message in r.stderr, r.stderr


def test_a_document_that_cannot_be_written_fails(world):
    r = subprocess.run(["sh", "-c", '"$@" >/dev/full', "sh", BIN, "version", "--json"], cwd=world.root,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.endswith("Error: could not write to standard output: no space left on device\n"), r.stderr


# Standard error that takes no writes (full, or closed): the progress lines
# are lost, the run is not. The document and the exit code say the same, and
# both say what the run would say without --json.
@pytest.mark.parametrize("redirect", ["2>/dev/full", "2>&-"])
# (A whole build is left out: the stand-ins for npm and Vite fail themselves
# when their output cannot be written.)
@pytest.mark.parametrize("setup, argv, code", [
    (lambda w: (w.manifest(), w.built()), ["run"], 0),
    (lambda w: (w.manifest(), w.page()), ["publish", "--dry-run"], 0),
    (lambda w: w.manifest(), ["validate"], 0),
    (lambda w: w.manifest(), ["run"], 1),
    (lambda w: w.manifest(), ["build"], 1),
], ids=["run", "publish dry run", "validate", "run without dist", "build failure"])
def test_lost_progress_lines_leave_the_outcome_alone(world, setup, argv, code, redirect):
    setup(world)
    env = world.env(SHIM_VITE="fail") if code == 1 and argv == ["build"] else world.env()
    r = subprocess.run(["/bin/sh", "-c", f'"$@" {redirect}', "sh", *command(*argv, "--json")], cwd=world.root,
                       env=tool_env(env), stdout=subprocess.PIPE, text=True, timeout=120)
    assert r.returncode == code, r.stdout
    assert document(r)["ok"] is (code == 0), r.stdout


@pytest.mark.skipif(sanitized(), reason="sanitizers reserve more address space than ulimit -v allows")
def test_running_out_of_memory_still_prints_a_document(world):
    # Under the read cap, but five million values do not fit into a 1 GB
    # address space once parsed.
    world.manifest('{"id": "x", "pages": [' + ",".join(["[]"] * 5_000_000) + "]}")
    r = subprocess.run(["/bin/sh", "-c", 'ulimit -v 1000000 && exec "$@"', "sh", *command("validate", "--json")],
                       cwd=world.root, env=tool_env(world.env()), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, (r.stdout, r.stderr)
    doc = document(r)
    assert (doc["ok"], doc["error"]) == (False, "unexpected error: out of memory"), doc
    assert r.stderr == "✗ unexpected error: out of memory\n"


@pytest.mark.parametrize("argv, keys", [
    # version cannot fail, so its document never has an error.
    (["version"], ["version", "platform"]),
    (["validate"], ["error", "id", "version", "errors"]),
    (["space", "validate"], ["error", "id", "errors"]),
    (["build"], ["error", "bundle", "size", "checksum", "runtime"]),
    (["space", "build"], ["error", "bundle", "checksum"]),
    (["run"], ["error", "installPath"]),
    (["whoami"], ["error", "loggedIn", "user", "portal"]),
    (["publish"], ["error", "files", "tag", "needs --dry-run"]),
    (["check"], ["error", "typeCheck", "lint", "problems"]),
])
def test_help_shows_the_document(argv, keys):
    page = run("help", *argv).stdout
    assert "      --json" in page
    shape = page[page.index("With --json"):page.index("Usage:")]
    for key in ["ok", "warnings", *keys]:
        assert key in shape, (key, page)


@pytest.mark.parametrize("argv", [["validate"], ["run"], ["build", "--entry-only"]])
def test_the_project_lookups_info_line_stays_off_standard_output(world, argv):
    """From a subfolder the project above is found and named in an info line:
    with --json that line goes to standard error like every status line."""
    world.manifest()
    world.built()
    sub = world.root / "src" / "deep"
    sub.mkdir(parents=True)
    r = run(*argv, "--json", cwd=sub, env=world.env())
    assert r.returncode == 0, (r.stdout, r.stderr)
    doc = document(r)
    assert doc["id"] == "demo"
    assert f"● Using project at {tool_path(world.root)}" in r.stderr.splitlines()
