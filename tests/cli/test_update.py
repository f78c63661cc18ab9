"""`norvane update` against a loopback fake registry, with stand-ins for npm, bun and go."""
import http.server
import json
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from norvane_test import BIN, SOURCE_DIR, install_tool, run

SHIM = SOURCE_DIR / "tests" / "support" / "shims" / "shim.py"
PATH_WANTED = "/@norvane-space/cli/latest"
HEAD = ["● Current version: 0.3.0", "● Checking for updates..."]
# npm's setting for the package's scope, asked unless the environment names it.
SCOPE_QUERY = "npm config get @norvane-space:registry"


class FakeRegistry:
    """A loopback HTTP server answering every GET with `self.body` (or not at all with `self.hang`)."""

    def __init__(self, host="127.0.0.1", tls=None):
        registry = self
        self.body = b'{"name": "@norvane-space/cli", "version": "0.3.0"}'
        self.content_type = "application/json"
        self.hang = False
        self.status = 200
        self.redirects = {}  # path -> Location answered with 302
        self.paths = []
        self.released = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                registry.paths.append(self.path)
                if registry.hang:
                    registry.released.wait(120)
                    return
                if self.path in registry.redirects:
                    self.send_response(302)
                    self.send_header("Location", registry.redirects[self.path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(registry.status)
                self.send_header("Content-Type", registry.content_type)
                self.send_header("Content-Length", str(len(registry.body)))
                self.end_headers()
                self.wfile.write(registry.body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

        self.server = Server((host, 0), Handler)
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, data, content_type="application/json"):
        self.body = data if isinstance(data, bytes) else json.dumps(data).encode()
        self.content_type = content_type

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def registry():
    r = FakeRegistry()
    yield r
    r.close()


@pytest.fixture
def env(project, tmp_path):
    """Runs `update` with a shim bin folder on PATH; `tools(...)` fills it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.jsonl"

    class Env:
        bin = bin_dir

        def tools(self, *names, where=None):
            folder = where or bin_dir
            folder.mkdir(parents=True, exist_ok=True)
            for n in names:
                install_tool(folder, n, SHIM)
            return self

        def update(self, path=None, timeout=120, **extra):
            full = {"PATH": path or str(bin_dir), "SHIM_LOG": str(log)}
            full.update(extra)
            for name in ("npm_config_registry", "NPM_CONFIG_REGISTRY"):
                os.environ.pop(name, None)
            return run("update", cwd=project, env=full, timeout=timeout)

        def commands(self):
            if not log.exists():
                return []
            return [" ".join([c["name"], *c["args"]]) for c in map(json.loads, log.read_text().splitlines())]

    return Env()


def base(registry):
    return f"http://127.0.0.1:{registry.port}"


def test_equal_version_is_up_to_date_and_installs_nothing(env, registry):
    r = env.tools("npm", "bun", "go").update(npm_config_registry=base(registry))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == HEAD + ["✓ Already up to date!"]
    assert env.commands() == [SCOPE_QUERY]
    assert registry.paths == [PATH_WANTED]


@pytest.mark.parametrize("answer, shown", [
    ({"version": "0.4.0"}, "0.4.0"),
    # No ordering: an older version is a different one too.
    ({"version": "0.2.9"}, "0.2.9"),
    # A missing "version" is an empty one, different from ours.
    ({"name": "@norvane-space/cli"}, ""),
    # Keys match without regard to case; other members are ignored.
    ({"Version": "1.0.0", "dist": {"tarball": "x"}}, "1.0.0"),
    # Control characters never reach the terminal raw.
    ({"version": "1.0\u001b[2J"}, "1.0\ufffd[2J"),
])
def test_a_different_version_reinstalls_through_npm(env, registry, answer, shown):
    registry.answer(answer)
    r = env.tools("npm").update(npm_config_registry=base(registry))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == HEAD + [
        f"● New version available: 0.3.0 → {shown}",
        "● Updating via npm...",
        "npm install -g @norvane-space/cli@latest: installing",
        f"✓ Updated to {shown}!",
    ]
    assert env.commands() == [SCOPE_QUERY, "npm install -g @norvane-space/cli@latest"]


def installed_copy(folder):
    """A copy of the tool (with its on-demand library, where the build has one) in `folder`; returns
    the executable."""
    folder.mkdir(parents=True, exist_ok=True)
    for source in (pathlib.Path(BIN), pathlib.Path(BIN).with_name("libnorvane-heavy.so")):
        if source == pathlib.Path(BIN) or source.exists():
            shutil.copy2(source, folder / source.name)
    return folder / pathlib.Path(BIN).name


GO = ("● Updating via go install...", "go install norvane.app/cli/cmd/norvane@latest")
BUN = ("● Updating via bun...", "bun install -g @norvane-space/cli@latest")


@pytest.mark.parametrize("where, go_env, channel", [
    # The executable in $(go env GOPATH)/bin: go, even with bun present.
    ("home/go/bin", {"SHIM_GOPATH": "{tmp}/home/go"}, GO),
    # The first GOPATH entry is where go installs.
    ("home/go/bin", {"SHIM_GOPATH": "{tmp}/home/go:{tmp}/other"}, GO),
    # GOBIN wins over GOPATH.
    ("gobin", {"SHIM_GOBIN": "{tmp}/gobin", "SHIM_GOPATH": "{tmp}/home/go"}, GO),
    ("home/go/bin", {"SHIM_GOBIN": "{tmp}/gobin", "SHIM_GOPATH": "{tmp}/home/go"}, BUN),
    # A path that merely contains "go/bin" is not Go's bin folder.
    ("elsewhere/go/bin", {"SHIM_GOPATH": "{tmp}/home/go"}, BUN),
    ("home/go/binaries", {"SHIM_GOPATH": "{tmp}/home/go"}, BUN),
    # No go at all.
    ("home/go/bin", None, BUN),
])
def test_the_go_channel_needs_the_executable_inside_gos_bin_folder(env, registry, tmp_path, where, go_env, channel):
    registry.answer({"version": "0.4.0"})
    env.tools("bun", "npm")
    extra = {}
    if go_env is not None:
        env.tools("go")
        extra = {k: v.format(tmp=tmp_path) for k, v in go_env.items()}
    exe = installed_copy(tmp_path / where)
    # Installed as it would be: its folder on PATH.
    r = run("update", cwd=tmp_path, timeout=120,
            env={"PATH": f"{exe.parent}:{env.bin}", "SHIM_LOG": str(tmp_path / "calls.jsonl"),
                 "npm_config_registry": base(registry), **extra}, binary=str(exe))
    assert r.returncode == 0, r.stdout + r.stderr
    info, command = channel
    assert info in r.stdout.splitlines()
    assert env.commands()[-1] == command


def test_a_link_into_gos_bin_folder_is_not_an_install_there(env, registry, tmp_path):
    # The real path counts: a link in GOPATH/bin to a copy elsewhere is not go's.
    registry.answer({"version": "0.4.0"})
    env.tools("bun", "npm", "go")
    exe = installed_copy(tmp_path / "elsewhere")
    go_bin = tmp_path / "home" / "go" / "bin"
    go_bin.mkdir(parents=True)
    (go_bin / "norvane").symlink_to(exe)
    r = run("update", cwd=tmp_path, timeout=120, binary=str(go_bin / "norvane"),
            env={"PATH": f"{go_bin}:{env.bin}", "SHIM_LOG": str(tmp_path / "calls.jsonl"),
                 "SHIM_GOPATH": str(tmp_path / "home" / "go"), "npm_config_registry": base(registry)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert BUN[0] in r.stdout.splitlines()


def test_no_bun_and_no_go_bin_means_npm(env, registry, tmp_path):
    registry.answer({"version": "0.4.0"})
    env.tools("npm", "go")
    r = env.update(npm_config_registry=base(registry))
    assert "● Updating via npm..." in r.stdout.splitlines()
    # go is asked where its bin folder is; the tool does not lie there.
    assert env.commands() == [SCOPE_QUERY, "go env GOBIN GOPATH", "npm install -g @norvane-space/cli@latest"]


@pytest.mark.parametrize("tools, extra, message", [
    (("npm",), {"SHIM_GLOBAL_INSTALL": "fail"}, "exit status 1"),
    ((), {}, 'exec: "npm": executable file not found in $PATH'),
])
def test_a_failing_or_missing_package_manager_fails(env, registry, tools, extra, message):
    registry.answer({"version": "0.4.0"})
    r = env.tools(*tools).update(npm_config_registry=base(registry), **extra)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == f"✗ Update failed: {message}"


@pytest.mark.parametrize("body, content_type, start", [
    (b"<!DOCTYPE html><html><body>Bad gateway</body></html>", "text/html",
     "✗ Failed to parse version info: invalid character '<' looking for beginning of value"),
    (b"", "application/json", "✗ Failed to parse version info: unexpected end of JSON input"),
    (b'{"version": 4}', "application/json", "✗ Failed to parse version info: json: cannot unmarshal number"),
    (b"[1, 2]", "application/json", "✗ Failed to parse version info: json: cannot unmarshal array"),
])
def test_an_answer_that_is_not_the_version_document_fails_to_parse(env, registry, body, content_type, start):
    registry.answer(body, content_type)
    r = env.tools("npm").update(npm_config_registry=base(registry))
    assert r.returncode == 1
    assert r.stdout.splitlines()[:2] == HEAD
    assert r.stdout.splitlines()[-1].startswith(start), r.stdout
    assert env.commands() == [SCOPE_QUERY]


@pytest.mark.parametrize("status, body", [
    (404, b'{"error": "Not found"}'),
    # Whatever the body says, an error status is no version.
    (500, b'{"version": "0.4.0"}'),
    (403, b"<html>Forbidden</html>"),
])
def test_an_error_status_from_the_registry_is_a_failure_naming_it(env, registry, status, body):
    registry.answer(body)
    registry.status = status
    r = env.tools("npm").update(npm_config_registry=base(registry))
    assert r.returncode == 1
    assert r.stdout.splitlines() == HEAD + [
        f"✗ Failed to check for updates: the registry answered {status} for {base(registry)}{PATH_WANTED}"]
    assert env.commands() == [SCOPE_QUERY]


# A proxy that refuses every connection: should the tool follow a redirect it
# must not, the attempt ends there instead of on the network.
NO_NETWORK = {"http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
              "no_proxy": "127.0.0.1,localhost"}


@pytest.mark.parametrize("location, error", [
    ("http://example.com/@norvane-space/cli/latest",
     "plain http is allowed only for a loopback registry, not http://example.com — use https"),
    ("http://127.0.0.1@registry.example.com:8080/x",
     "plain http is allowed only for a loopback registry, not http://registry.example.com:8080 — use https"),
    ("ftp://127.0.0.1/x", 'the registry\'s redirect "ftp://127.0.0.1/x" is not an http(s) URL'),
])
def test_every_redirect_hop_keeps_plain_http_on_loopback(env, registry, location, error):
    registry.redirects[PATH_WANTED] = location
    r = env.tools("npm").update(npm_config_registry=base(registry), **NO_NETWORK)
    assert r.returncode == 1
    assert r.stdout.splitlines() == HEAD + [f"✗ Failed to check for updates: {error}"]
    assert registry.paths == [PATH_WANTED]


def test_a_redirect_between_loopback_addresses_is_followed(env, registry):
    registry.redirects[PATH_WANTED] = f"http://localhost:{registry.port}/mirror{PATH_WANTED}"
    r = env.tools("npm").update(npm_config_registry=base(registry), **NO_NETWORK)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "✓ Already up to date!"
    assert registry.paths == [PATH_WANTED, "/mirror" + PATH_WANTED]


def test_a_redirect_loop_ends(env, registry):
    registry.redirects[PATH_WANTED] = base(registry) + PATH_WANTED
    r = env.tools("npm").update(npm_config_registry=base(registry), **NO_NETWORK)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "✗ Failed to check for updates: more than 10 redirects"
    assert len(registry.paths) == 11


def test_a_huge_answer_is_cut_off(env, registry):
    registry.answer(b'{"version": "' + b"9" * (2 << 20) + b'"}')
    r = env.tools("npm").update(npm_config_registry=base(registry))
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1].startswith("✗ Failed to check for updates: "), r.stdout
    assert env.commands() == [SCOPE_QUERY]


def test_an_unreachable_registry_fails(env):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again before the tool connects
    r = env.tools("npm").update(npm_config_registry=f"http://127.0.0.1:{port}")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1].startswith("✗ Failed to check for updates: "), r.stdout


@pytest.mark.slow
def test_a_registry_that_never_answers_fails_within_the_total_limit(env, registry):
    registry.hang = True
    started = time.monotonic()
    r = env.tools("npm").update(npm_config_registry=base(registry), timeout=180)
    elapsed = time.monotonic() - started
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1].startswith("✗ Failed to check for updates: "), r.stdout
    # The total limit is 60 s; a loaded machine may add some.
    assert 55 < elapsed < 150


@pytest.mark.parametrize("address, error", [
    ("http://example.com/", "plain http is allowed only for a loopback registry, not http://example.com — use https"),
    ("http://user:secret@10.1.2.3:8080/npm/",
     "plain http is allowed only for a loopback registry, not http://10.1.2.3:8080 — use https"),
    ("http://127.0.0.1.example.com/",
     "plain http is allowed only for a loopback registry, not http://127.0.0.1.example.com — use https"),
    # The host is what follows the credentials, not what precedes them.
    ("http://127.0.0.1@example.com/",
     "plain http is allowed only for a loopback registry, not http://example.com — use https"),
    ("http://127.0.0.1:80#@example.com/", "the registry address must not carry a query or a fragment"),
    ("ftp://127.0.0.1/", 'the registry address "ftp://127.0.0.1/" is not an http(s) URL'),
    ("registry.example.com", 'the registry address "registry.example.com" is not an http(s) URL'),
    ("user:secret@registry.example.com", "the registry address is not an http(s) URL"),
    ("https:///npm", "the registry address has no host"),
])
def test_unsafe_or_malformed_registry_addresses_are_refused(env, address, error):
    r = env.tools("npm").update(npm_config_registry=address)
    assert r.returncode == 1
    assert r.stdout.splitlines() == HEAD + [f"✗ Failed to check for updates: {error}"]
    assert "secret" not in r.stdout


@pytest.mark.parametrize("bind, host", [
    ("127.0.0.1", "localhost"),
    ("127.0.0.1", "127.0.0.1"),
    ("127.1.2.3", "127.1.2.3"),
    ("::1", "[::1]"),
])
def test_plain_http_to_loopback_is_allowed(env, bind, host):
    try:
        loopback = FakeRegistry(bind)
    except OSError:
        pytest.skip(f"cannot listen on {bind} here")
    try:
        r = env.tools("npm").update(npm_config_registry=f"http://{host}:{loopback.port}/")
    finally:
        loopback.close()
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "✓ Already up to date!"
    assert loopback.paths == [PATH_WANTED]


def test_registry_path_prefix_is_kept(env, registry):
    r = env.tools("npm").update(npm_config_registry=base(registry) + "/mirror/npm/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert registry.paths == ["/mirror/npm" + PATH_WANTED]


def test_npm_config_is_asked_once_when_the_environment_names_no_registry(env, registry):
    r = env.tools("npm").update(SHIM_NPM_REGISTRY=base(registry) + "/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert registry.paths == [PATH_WANTED]
    assert env.commands() == [SCOPE_QUERY, "npm config get registry"]


def test_the_upper_case_environment_name_counts_too(env, registry):
    r = env.tools("npm").update(NPM_CONFIG_REGISTRY=base(registry), SHIM_NPM_REGISTRY="http://example.com/")
    assert r.returncode == 0, r.stdout + r.stderr
    assert env.commands() == [SCOPE_QUERY]


@pytest.mark.parametrize("answer", ["hang", "fail", "undefined"])
def test_npm_config_without_an_answer_falls_back_to_the_build_setting(env, tmp_path, answer):
    # The build setting is a public https registry: a proxy that refuses
    # connections keeps the test off the network.
    started = time.monotonic()
    r = env.tools("npm").update(SHIM_NPM_REGISTRY=answer, https_proxy="http://127.0.0.1:9",
                                HTTPS_PROXY="http://127.0.0.1:9", timeout=120)
    elapsed = time.monotonic() - started
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1].startswith("✗ Failed to check for updates: "), r.stdout
    assert env.commands() == [SCOPE_QUERY, "npm config get registry"]
    if answer == "hang":
        # Ended after 5 s, its whole group with it.
        assert 4.5 < elapsed < 60
        out = subprocess.run(["pgrep", "-f", f"{tmp_path}/bin/npm config get registry"], capture_output=True)
        assert out.stdout == b""


def test_update_works_the_same_inside_a_space(env, registry, project):
    (project / "space.manifest.json").write_text('{"id": "demo"}')
    r = env.tools("npm").update(npm_config_registry=base(registry))
    assert r.returncode == 0
    assert r.stdout.splitlines() == HEAD + ["✓ Already up to date!"]


# ---------------------------------------------------------------- certificates named by OpenSSL's variables


@pytest.fixture
def tls_registry(tmp_path):
    """A loopback HTTPS registry whose self-made certificate only SSL_CERT_FILE or SSL_CERT_DIR can trust;
    yields (registry, certificate file, folder holding it under its hash name)."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    folder = tmp_path / "certs"
    folder.mkdir()
    shutil.copy(cert, folder / "corporate.pem")
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    r = FakeRegistry(tls=context)
    yield r, cert, folder
    r.close()


def test_a_certificate_named_by_ssl_cert_file_or_dir_is_trusted(env, tls_registry, tmp_path):
    registry, cert, folder = tls_registry
    address = f"https://127.0.0.1:{registry.port}/"
    env.tools("npm")
    for trust in ({"SSL_CERT_FILE": str(cert)}, {"SSL_CERT_DIR": str(folder)}):
        r = env.update(npm_config_registry=address, **NO_NETWORK, **trust)
        assert r.returncode == 0, (trust, r.stdout + r.stderr)
        assert r.stdout.splitlines()[-1] == "✓ Already up to date!"
    # Without them the certificate is a stranger's.
    r = env.update(npm_config_registry=address, **NO_NETWORK)
    assert r.returncode == 1 and "certificate" in r.stdout, r.stdout


@pytest.mark.parametrize("content", [None, "not a certificate\n"])
def test_an_ssl_cert_file_that_does_not_load_is_refused(env, tls_registry, tmp_path, content):
    registry, _, folder = tls_registry
    bad = tmp_path / "bad.pem"
    if content is not None:
        bad.write_text(content)
    # The folder would trust the registry: the broken file still ends the request.
    r = env.tools("npm").update(npm_config_registry=f"https://127.0.0.1:{registry.port}/", **NO_NETWORK,
                                SSL_CERT_FILE=str(bad), SSL_CERT_DIR=str(folder))
    assert r.returncode == 1, r.stdout
    assert r.stdout.splitlines()[-1].startswith("✗ Failed to check for updates: "), r.stdout
    assert str(bad) in r.stdout
    assert registry.paths == []


# ---------------------------------------------------------------- the package's scope


def test_the_scopes_registry_in_npmrc_is_asked_before_any_other(env, registry, tmp_path):
    # Real npm reads the .npmrc of a home folder of the test's own; the
    # unscoped setting points elsewhere and must lose, as it does for npm.
    home = tmp_path / "npm-home"
    home.mkdir()
    (home / ".npmrc").write_text(f"@norvane-space:registry={base(registry)}/\nregistry=http://127.0.0.1:9/\n")
    npm = pathlib.Path(shutil.which("npm")).parent
    r = env.update(path=f"{env.bin}:{npm}", HOME=str(home), npm_config_registry="http://127.0.0.1:9/",
                   **NO_NETWORK)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == HEAD + ["✓ Already up to date!"]
    assert registry.paths == [PATH_WANTED]


@pytest.mark.parametrize("name", ["npm_config_@norvane-space:registry", "NPM_CONFIG_@norvane-space:registry"])
def test_the_scopes_registry_in_the_environment_needs_no_npm(env, registry, name):
    r = env.tools("npm").update(**{name: base(registry), "npm_config_registry": "http://127.0.0.1:9/",
                                   "SHIM_NPM_SCOPE_REGISTRY": "http://127.0.0.1:9/"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert registry.paths == [PATH_WANTED]
    assert env.commands() == []


def test_a_scope_registry_that_answers_404_is_named(env, registry):
    registry.status = 404
    r = env.tools("npm").update(SHIM_NPM_SCOPE_REGISTRY=base(registry) + "/scoped/")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == (f"✗ Failed to check for updates: the registry answered 404 for "
                                         f"{base(registry)}/scoped{PATH_WANTED}")
    assert env.commands() == [SCOPE_QUERY]
