"""login, logout and whoami against a loopback fake portal.

BROWSER names tests/support/fake_browser.py, which records the address it is
given and, in "fetch" mode, opens it as a browser would (following the
portal's redirect to the callback). In "record" mode the test itself sends the
callback requests, with whatever Host header, path or query the case needs."""
import http.client
import json
import os
import pathlib
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from fake_portal import FakePortal
from norvane_test import BIN, SOURCE_DIR, UNDER_WINE, command, has_ipv6_loopback, run, tool_env

FAKE_BROWSER = SOURCE_DIR / "tests" / "support" / "fake_browser.py"
NOT_LOGGED_IN = "✗ not logged in — run 'norvane login' first"
ADA = {"id": "u-1", "name": "Ada", "email": "ada@example.com"}


class Account:
    """A home folder, a fake portal and a fake browser for one test."""

    def __init__(self, tmp_path, portal):
        self.tmp = tmp_path
        self.portal = portal
        self.home = pathlib.Path(os.environ["HOME"])
        self.creds = self.home / ".norvane" / "credentials.json"
        self.browser_log = tmp_path / "browser.log"
        self.page = tmp_path / "page.html"
        # Under Wine the system's URL opener is the one used: the test run's
        # Wine prefix hands addresses to the fake browser.
        self.env = {"BROWSER": "" if UNDER_WINE else str(FAKE_BROWSER), "FAKE_BROWSER_LOG": str(self.browser_log),
                    "NORVANE_TOKEN": "", "NORVANE_PORTAL": ""}

    def fetching(self):
        """The environment in which the fake browser opens the address it gets."""
        return {**self.env, "FAKE_BROWSER_FETCH": str(self.page)}

    def login(self, *args, env=None, portal=None):
        return run("login", "--portal", portal or self.portal.url, *args, env=env or self.fetching())

    def start_login(self, *args, portal=None, env=None):
        """`login` in record mode, running; returns the process."""
        return subprocess.Popen(command("login", "--portal", portal or self.portal.url, *args),
                                env=tool_env({**self.env, **(env or {})}),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def opened_url(self, timeout=60):
        """The address the browser was given, once it has been started."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.browser_log.exists() and self.browser_log.read_text().endswith("\n"):
                return self.browser_log.read_text().splitlines()[0].split(" ")[-1]
            time.sleep(0.05)
        raise AssertionError("the browser was never started")

    def callback_port(self, timeout=60):
        url = self.opened_url(timeout)
        callback = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["callback"][0]
        assert callback.startswith("http://localhost:") and callback.endswith("/callback"), callback
        return urllib.parse.urlsplit(callback).port

    def fetched_page(self, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.page.exists():
            assert time.monotonic() < deadline, "the browser got no page"
            time.sleep(0.05)
        status, _, body = self.page.read_text().partition("\n")
        return status, body

    def stored(self):
        return json.loads(self.creds.read_text())

    def store(self, record):
        self.creds.parent.mkdir(parents=True, exist_ok=True)
        self.creds.write_text(json.dumps(record))


@pytest.fixture
def account(project, tmp_path):
    with FakePortal() as portal:
        yield Account(tmp_path, portal)


needs_ipv6 = pytest.mark.skipif(not has_ipv6_loopback(), reason="this machine has no ::1")


def get(port, target, host=None, address="127.0.0.1", timeout=30):
    """One plain HTTP GET to the callback server; returns (status, content type, body)."""
    conn = http.client.HTTPConnection(address, port, timeout=timeout)
    conn.putrequest("GET", target, skip_host=True)
    conn.putheader("Host", host or f"localhost:{port}")
    conn.endheaders()
    answer = conn.getresponse()
    result = answer.status, answer.getheader("Content-Type"), answer.read().decode(errors="replace")
    conn.close()
    return result


def finish(proc, timeout=90):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def verify_tokens(portal):
    return [headers.get("Authorization") for _, _, headers in portal.seen("/api/auth/cli-verify")]


# ---------------------------------------------------------------- the full login


def test_login_with_a_user(account):
    r = account.login()
    assert r.returncode == 0, r.stdout + r.stderr
    port = account.callback_port()
    want_url = (f"{account.portal.url}/api/auth/cli-login?callback="
                f"http%3A%2F%2Flocalhost%3A{port}%2Fcallback")
    assert r.stdout == ("● Opening browser to log in...\n"
                        "  If the browser doesn't open, visit:\n"
                        f"  {want_url}\n"
                        "\n"
                        "  Waiting for authentication...\n"
                        "\n"
                        "✓ Logged in as Ada\n")
    assert r.stderr == ""
    assert account.opened_url() == want_url
    status, page = account.fetched_page()
    assert status == "200 text/html"
    assert "Logged In!" in page and "#10B981" in page
    assert "You can close this window and return to your terminal." in page
    assert verify_tokens(account.portal) == ["Bearer tok-1"]
    assert account.creds.read_text() == (
        "{\n"
        '  "token": "tok-1",\n'
        f'  "portal": "{account.portal.url}",\n'
        '  "user": {\n'
        '    "id": "u-1",\n'
        '    "name": "Ada",\n'
        '    "email": "ada@example.com"\n'
        "  }\n"
        "}\n")
    assert stat.S_IMODE(account.creds.stat().st_mode) == 0o600
    assert stat.S_IMODE(account.creds.parent.stat().st_mode) == 0o755


@pytest.mark.parametrize("body,name", [
    ("{}", "there"),
    ('{"user": null, "extra": 1}', "there"),
    ('{"user": {"id": "u-2", "name": ""}}', "there"),
    ('{"User": {"ID": "u-3", "Name": "Bo", "Email": "bo@x"}}', "Bo"),
])
def test_login_with_and_without_a_user(account, body, name):
    account.portal.verify_body = body
    r = account.login()
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith(f"\n\n✓ Logged in as {name}\n")
    stored = account.stored()
    want_user = json.loads(body).get("user") or json.loads(body).get("User")
    assert list(stored) == (["token", "portal", "user"] if want_user is not None else ["token", "portal"])


def test_umask_000_still_gives_an_owner_only_file(account):
    old = os.umask(0)
    try:
        r = account.login()
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stdout
    assert stat.S_IMODE(account.creds.stat().st_mode) == 0o600
    assert stat.S_IMODE(account.creds.parent.stat().st_mode) == 0o755


def test_an_old_0644_file_becomes_0600(account):
    # A file without a token does not count as a login, so login runs.
    account.store({"token": "", "portal": "old"})
    account.creds.chmod(0o644)
    old_inode = account.creds.stat().st_ino
    r = account.login()
    assert r.returncode == 0, r.stdout
    assert stat.S_IMODE(account.creds.stat().st_mode) == 0o600
    assert account.creds.stat().st_ino != old_inode  # replaced, not rewritten in place
    assert account.stored()["token"] == "tok-1"
    assert sorted(p.name for p in account.creds.parent.iterdir()) == ["credentials.json"]


def test_portal_given_with_a_trailing_slash_is_used_and_stored_as_given(account):
    portal = account.portal.url + "/"
    r = account.login(portal=portal)
    assert r.returncode == 0, r.stdout
    assert f"  {account.portal.url}//api/auth/cli-login?callback=" in r.stdout
    assert [path for _, path, _ in account.portal.seen("/api/auth/cli-verify")] == ["//api/auth/cli-verify"]
    assert account.stored()["portal"] == portal


def test_default_portal_when_no_flag_is_given(account):
    # The reachability probe goes to the proxy named for https (here a
    # loopback listener), so nothing leaves the machine.
    proxy = {"https_proxy": account.portal.url, "no_proxy": ""}
    proc = subprocess.Popen([BIN, "login"], env={**os.environ, **account.env, **proxy}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = account.callback_port()
    assert account.opened_url().startswith("https://portal.norvane.app/api/auth/cli-login?callback=")
    get(port, "/callback?error=stop")
    code, out, _ = finish(proc)
    assert code == 1 and out.endswith("✗ Login failed: stop\n")


def test_a_10_kb_token(account):
    token = "t0K-._~+/=" * 1024
    account.portal.login_query = {"token": token}
    r = account.login()
    assert r.returncode == 0, r.stdout
    assert verify_tokens(account.portal) == [f"Bearer {token}"]
    assert account.stored()["token"] == token


# ---------------------------------------------------------------- failures of the browser step


@pytest.mark.parametrize("query,page_text,line", [
    ({"error": "access denied"}, "access denied", "✗ Login failed: access denied"),
    ({"token": "tok-x", "error": "both sent"}, "both sent", "✗ Login failed: both sent"),
    ({"error": "<script>alert('x')</script> & \"q\""},
     "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;",
     "✗ Login failed: <script>alert('x')</script> & \"q\""),
    ({}, "No token received.", "✗ Login failed: no token received"),
    (None, "No token received.", "✗ Login failed: no token received"),
])
def test_callback_failures(account, query, page_text, line):
    account.portal.login_query = query
    r = account.login()
    assert r.returncode == 1
    assert r.stdout.endswith("  Waiting for authentication...\n" + line + "\n")
    status, page = account.fetched_page()
    assert status == "200 text/html"
    assert "Login Failed" in page and "#EF4444" in page
    assert f"<p>{page_text}</p>" in page
    assert "You can close this window." in page
    assert "<script>" not in page
    assert verify_tokens(account.portal) == []
    assert not account.creds.exists()


@pytest.mark.parametrize("status,body,line", [
    (401, "  \n\t Token expired \n ", "✗ Failed to verify token: server returned 401: Token expired"),
    (500, "", "✗ Failed to verify token: server returned 500: "),
    (200, "<html>", "✗ Failed to verify token: invalid character '<' looking for beginning of value"),
    (200, '{"user": "Ada"}', "✗ Failed to verify token: json: cannot unmarshal string into field user"),
])
def test_token_check_failures(account, status, body, line):
    account.portal.verify_status, account.portal.verify_body = status, body
    r = account.login()
    assert r.returncode == 1
    last = r.stdout.splitlines()[-1]
    assert last == line or (last.startswith(line) and status == 200), r.stdout
    assert not account.creds.exists()


def test_a_portal_gone_after_the_browser_step_fails_the_token_check(account):
    proc = account.start_login()
    port = account.callback_port()
    account.portal.stop()
    status, _, page = get(port, "/callback?token=t")
    code, out, _ = finish(proc)
    assert code == 1
    assert out.splitlines()[-1].startswith("✗ Failed to verify token: ")
    assert status == 200 and "Login Failed" in page and "Failed to verify token: " in page
    assert not account.creds.exists()


@pytest.mark.parametrize("address", [
    "portal.example.com", "ftp://portal.example.com", "//portal.example.com", "http://", "https:///api",
    "http://:8080", "http://user@/x", "https://portal.example.com:99999", "http://portal.example.com:8o",
    "http://[::1", "mailto:a@b",
])
def test_a_portal_address_without_scheme_or_host_is_refused_before_anything_starts(account, address):
    r = run("login", "--portal", address, env=account.env, timeout=30)
    assert r.returncode == 1
    assert r.stdout == f'✗ The portal address "{address}" is not an http:// or https:// URL with a host\n'
    assert not account.browser_log.exists()
    assert not account.creds.exists()


def test_an_unreachable_portal_is_reported_at_once(account):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again before the tool connects
    started = time.monotonic()
    r = run("login", "--portal", f"http://127.0.0.1:{port}", env=account.env, timeout=60)
    assert r.returncode == 1
    assert r.stdout == f"✗ Cannot reach the portal at 127.0.0.1:{port}: connection refused\n"
    assert time.monotonic() - started < 30
    assert not account.browser_log.exists()


@pytest.mark.parametrize("status, body, page_has, code", [
    (200, '{"user": {"name": "Ada"}}', "Logged In!", 0),
    (401, " Token expired\n", "Failed to verify token: server returned 401: Token expired", 1),
    (200, "<html>", "Failed to verify token: invalid character", 1),
])
def test_the_browser_page_waits_for_the_token_check(account, status, body, page_has, code):
    account.portal.verify_status, account.portal.verify_body = status, body
    account.portal.verify_delay = 3
    proc = account.start_login()
    port = account.callback_port()
    started = time.monotonic()
    answer, _, page = get(port, "/callback?token=tok-slow", timeout=60)
    waited = time.monotonic() - started
    # Answered only once the portal has answered the check.
    assert waited > 2.5
    assert verify_tokens(account.portal) == ["Bearer tok-slow"]
    assert answer == 200 and page_has in page
    if code == 0:
        # "Logged In!" means stored.
        assert account.creds.exists()
    else:
        assert "Login Failed" in page and "Logged In!" not in page
    rc, out, _ = finish(proc)
    assert rc == code, out


def test_a_posted_callback_logs_in(account):
    proc = account.start_login()
    port = account.callback_port()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/callback?token=tok-post", body="", headers={"Host": f"localhost:{port}"})
    answer = conn.getresponse()
    page = answer.read().decode()
    conn.close()
    try:
        code, out, _ = finish(proc, timeout=30)
    except subprocess.TimeoutExpired:
        get(port, "/callback?error=the+POST+was+not+taken")
        code, out, _ = finish(proc)
    assert (answer.status, code) == (200, 0), out
    assert "Logged In!" in page
    assert account.stored()["token"] == "tok-post"


def test_credentials_that_cannot_be_stored(account):
    (account.home / ".norvane").write_text("a file where the folder goes")
    r = account.login()
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == f"✗ Failed to save credentials: mkdir {account.home}/.norvane: not a directory"


# ---------------------------------------------------------------- existing logins


@pytest.mark.parametrize("user,name", [(ADA, "Ada"), (None, "unknown"), ({"name": ""}, "unknown")])
def test_already_logged_in(account, user, name):
    record = {"token": "kept", "portal": "https://elsewhere"}
    if user is not None:
        record["user"] = user
    account.store(record)
    before = account.creds.read_text()
    r = account.login()
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"● Already logged in as {name}\n  Run 'norvane logout' to sign out first.\n"
    assert not account.browser_log.exists()
    assert account.portal.requests == []
    assert account.creds.read_text() == before


def test_corrupted_file_login_replaces_it_and_logout_leaves_it(account):
    account.store({})
    account.creds.write_text("{ broken")
    r = run("logout")
    assert (r.returncode, r.stdout) == (0, "⚠ Not logged in.\n")
    assert account.creds.read_text() == "{ broken"
    r = account.login()
    assert r.returncode == 0, r.stdout
    assert account.stored()["token"] == "tok-1"


def test_logout_twice(account):
    account.store({"token": "t", "portal": "p"})
    first, second = run("logout"), run("logout")
    assert (first.returncode, first.stdout) == (0, "✓ Logged out.\n")
    assert (second.returncode, second.stdout) == (0, "⚠ Not logged in.\n")
    assert not account.creds.exists()


# ---------------------------------------------------------------- the callback server's hardening


def test_foreign_host_header_is_refused_and_its_token_ignored(account):
    proc = account.start_login()
    port = account.callback_port()
    for host in ["evil.example", f"evil.example:{port}", f"localhost.evil.example:{port}", f"localhost:{port + 1}",
                 "localhost"]:
        status, _, _ = get(port, "/callback?token=stolen", host=host)
        assert status == 403, host
    get(port, "/callback?error=stop")
    code, out, _ = finish(proc)
    assert code == 1 and out.endswith("✗ Login failed: stop\n")
    assert verify_tokens(account.portal) == []
    assert not account.creds.exists()


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", pytest.param("[::1]:{port}", marks=needs_ipv6),
                                  "LOCALHOST:{port}"])
def test_loopback_host_names_are_accepted(account, host):
    proc = account.start_login()
    port = account.callback_port()
    address = "::1" if "::1" in host else "127.0.0.1"
    status, content_type, page = get(port, "/callback?token=tok-ok", host=host.format(port=port), address=address)
    assert (status, content_type) == (200, "text/html") and "Logged In!" in page
    code, out, _ = finish(proc)
    assert code == 0, out
    assert account.stored()["token"] == "tok-ok"


@needs_ipv6
def test_the_ipv6_loopback_port_is_ours(account):
    # Browsers try [::1] first for "localhost": if another process could hold
    # [::1] on our port, it would get the token. Ours answers there.
    proc = account.start_login()
    port = account.callback_port()
    with pytest.raises(OSError):
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", port))
    status, _, page = get(port, "/callback?token=via-v6", host=f"[::1]:{port}", address="::1")
    assert status == 200 and "Logged In!" in page
    code, _, _ = finish(proc)
    assert code == 0
    assert account.stored()["token"] == "via-v6"


def test_other_paths_get_404_and_the_login_goes_on(account):
    proc = account.start_login()
    port = account.callback_port()
    for target in ["/favicon.ico", "/", "/callback/x", "/nope?token=t", "/Callback?token=t"]:
        status, _, _ = get(port, target)
        assert status == 404, target
    status, _, _ = get(port, "/callback?token=tok-after-404")
    assert status == 200
    code, out, _ = finish(proc)
    assert code == 0, out
    assert verify_tokens(account.portal) == ["Bearer tok-after-404"]


def test_a_second_callback_neither_hangs_nor_changes_the_token(account):
    account.portal.verify_delay = 2
    proc = account.start_login()
    port = account.callback_port()
    first = {}
    waiting = threading.Thread(target=lambda: first.update(answer=get(port, "/callback?token=first")))
    waiting.start()
    deadline = time.monotonic() + 30
    while not verify_tokens(account.portal):
        assert time.monotonic() < deadline, "the token was never checked"
        time.sleep(0.05)
    started = time.monotonic()
    for query in ["token=second", "error=late", "token=third"]:
        status, _, page = get(port, f"/callback?{query}", timeout=20)
        assert status == 200 and "Logged In!" not in page
    # Answered while the first token is still being checked.
    assert time.monotonic() - started < 20
    waiting.join(60)
    assert first["answer"][0] == 200 and "Logged In!" in first["answer"][2]
    code, out, _ = finish(proc)
    assert code == 0, out
    assert verify_tokens(account.portal) == ["Bearer first"]
    assert account.stored()["token"] == "first"


def test_ctrl_c_while_waiting(account):
    proc = account.start_login()
    account.callback_port()
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    code, out, _ = finish(proc, timeout=30)
    assert code == 1
    assert out.endswith("  Waiting for authentication...\n✗ Login interrupted.\n")
    assert not account.creds.exists()


def test_hostile_callbacks_never_store_an_unchecked_token(account):
    proc = account.start_login()
    port = account.callback_port()
    # A query far beyond what a request line may hold is refused, not served.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET /callback?token={'x' * 200_000} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
        s.settimeout(30)
        try:
            answer = s.recv(100)
        except ConnectionResetError:
            answer = b""
        assert not answer.startswith(b"HTTP/1.1 200")
    # Odd bytes in the token: never sent to the portal as a header.
    status, _, page = get(port, "/callback?token=abc%0d%0aX-Evil:%201")
    assert status == 200 and "Invalid token received." in page
    code, out, _ = finish(proc)
    assert code == 1
    assert out.endswith("✗ Login failed: invalid token received\n")
    assert verify_tokens(account.portal) == []
    assert not account.creds.exists()


def test_control_characters_in_the_error_do_not_reach_the_terminal(account):
    proc = account.start_login()
    port = account.callback_port()
    status, _, page = get(port, "/callback?error=bad%1b%5b2J%07%3cb%3e%0d%0aline%00cut")
    assert status == 200 and "<p>bad\x1b[2J\x07&lt;b&gt;\r\nline</p>" in page
    code, out, _ = finish(proc)
    assert code == 1
    assert "\x1b" not in out and "\x07" not in out and "\r" not in out
    assert out.endswith("✗ Login failed: bad\ufffd[2J\ufffd<b>\ufffd\ufffdline\n")


def test_many_connections_do_not_stop_the_login(account):
    proc = account.start_login()
    port = account.callback_port()
    sockets = []
    for i in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            continue
        if i % 2:
            try:
                s.sendall(b"GARBAGE \x00\xff\r\n")
            except OSError:
                pass
        sockets.append(s)
    for s in sockets:
        s.close()
    deadline = time.monotonic() + 60
    while True:
        try:
            status, _, _ = get(port, "/callback?token=after-flood", timeout=10)
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.2)
    assert status == 200
    code, out, _ = finish(proc)
    assert code == 0, out
    assert account.stored()["token"] == "after-flood"


# ---------------------------------------------------------------- opening the browser


def test_browser_list_with_a_placeholder(account):
    env = {**account.fetching(), "BROWSER": f"no-such-browser-here:{FAKE_BROWSER} --new-window %s --x=%%"}
    r = account.login(env=env)
    assert r.returncode == 0, r.stdout
    args = account.browser_log.read_text().split()
    assert args[0] == "--new-window" and args[1].startswith(account.portal.url) and args[2] == "--x=%"


def test_without_browser_the_system_opener_is_used(account, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xdg-open").symlink_to(FAKE_BROWSER)
    env = {**account.fetching(), "PATH": f"{bin_dir}:/usr/bin:/bin"}
    env["BROWSER"] = ""
    r = run("login", "--portal", account.portal.url, env=env)
    assert r.returncode == 0, r.stdout
    assert account.browser_log.read_text().startswith(account.portal.url + "/api/auth/cli-login?callback=")


def test_the_browser_is_not_waited_for(account, tmp_path):
    # A browser that stays open (and keeps its output open) must not hold
    # the login up.
    slow = tmp_path / "slow-browser"
    pid_file = tmp_path / "browser.pid"
    slow.write_text(f"#!/bin/sh\n{FAKE_BROWSER} \"$@\"\necho still here\necho $$ > {pid_file}\nexec sleep 90\n")
    slow.chmod(0o755)
    started = time.monotonic()
    r = account.login(env={**account.fetching(), "BROWSER": str(slow)})
    try:
        assert r.returncode == 0, r.stdout
        assert time.monotonic() - started < 60
        assert "still here" not in r.stdout
        deadline = time.monotonic() + 30
        while not pid_file.exists() or not pid_file.read_text().endswith("\n"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        # Still running, in a session of its own.
        pid = int(pid_file.read_text())
        assert os.getsid(pid) == pid
    finally:
        if pid_file.exists() and pid_file.read_text().endswith("\n"):
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


def test_no_browser_at_all_leaves_the_address_to_open_by_hand(account):
    proc = account.start_login(env={"BROWSER": "no-such-browser-here"})
    deadline = time.monotonic() + 60
    line = ""
    while "/api/auth/cli-login?callback=" not in line:
        assert time.monotonic() < deadline
        line = proc.stdout.readline()
    url = line.strip()
    port = urllib.parse.urlsplit(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["callback"][0]).port
    get(port, "/callback?token=by-hand")
    code, _, _ = finish(proc)
    assert code == 0
    assert account.stored()["token"] == "by-hand"


# ---------------------------------------------------------------- NORVANE_TOKEN and whoami


def test_login_with_the_token_variable_set(account):
    r = account.login(env={**account.fetching(), "NORVANE_TOKEN": "ci-token"})
    assert r.returncode == 0
    assert r.stdout == ("● NORVANE_TOKEN is set — commands use that token, not a stored login.\n"
                        "  Unset NORVANE_TOKEN to log in through the browser.\n")
    assert not account.browser_log.exists()
    assert not account.creds.exists()


def test_whoami_with_a_stored_login(account):
    account.store({"token": "stored-tok", "portal": account.portal.url, "user": {"name": "Old Name"}})
    r = run("whoami")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"✓ Logged in as Ada (ada@example.com) on {account.portal.url}\n"
    assert verify_tokens(account.portal) == ["Bearer stored-tok"]


def test_whoami_falls_back_to_the_stored_user(account):
    account.portal.verify_body = "{}"
    account.store({"token": "t", "portal": account.portal.url, "user": {"name": "Bo", "email": ""}})
    r = run("whoami")
    assert (r.returncode, r.stdout) == (0, f"✓ Logged in as Bo on {account.portal.url}\n")


def test_whoami_with_the_token_variable_writes_nothing(account):
    account.store({"token": "stored-tok", "portal": "http://127.0.0.1:9"})
    before = account.creds.read_text()
    r = run("whoami", env={"NORVANE_TOKEN": "ci-token", "NORVANE_PORTAL": account.portal.url})
    assert (r.returncode, r.stdout) == (0, f"✓ Logged in as Ada (ada@example.com) on {account.portal.url}\n")
    assert verify_tokens(account.portal) == ["Bearer ci-token"]
    assert account.creds.read_text() == before


@pytest.mark.parametrize("file,line", [
    (None, NOT_LOGGED_IN),
    ('{"token": ""}', NOT_LOGGED_IN),
    ("{", "✗ corrupted credentials file: unexpected end of JSON input"),
])
def test_whoami_without_a_usable_login(account, file, line):
    if file is not None:
        account.store({})
        account.creds.write_text(file)
    r = run("whoami")
    assert (r.returncode, r.stdout) == (1, line + "\n")
    assert account.portal.requests == []


def test_whoami_refused_by_the_portal(account):
    account.store({"token": "revoked", "portal": account.portal.url})
    account.portal.verify_status, account.portal.verify_body = 401, "token revoked\n"
    r = run("whoami")
    assert (r.returncode, r.stdout) == (1, "✗ Failed to verify token: server returned 401: token revoked\n")


def test_login_then_whoami_then_logout(account):
    assert account.login().returncode == 0
    assert run("whoami").stdout.startswith("✓ Logged in as Ada (ada@example.com)")
    assert run("logout").stdout == "✓ Logged out.\n"
    assert run("whoami").stdout == NOT_LOGGED_IN + "\n"


# ---------------------------------------------------------------- a token check only the portal answers


def test_a_redirected_token_check_is_a_failure_and_names_the_target(account):
    with FakePortal() as other:
        other.verify_body = '{"user": {"id": "u-9", "name": "Mallory", "email": "m@example.com"}}'
        target = f"{other.url}/api/auth/cli-verify"
        account.portal.verify_redirect = target
        account.store({"token": "stored-tok", "portal": account.portal.url})
        r = run("whoami", "--json")
        assert r.returncode == 1, r.stdout
        document = json.loads(r.stdout)
        assert document["loggedIn"] is False and "user" not in document
        assert "Mallory" not in r.stdout and "307" in r.stdout and target in r.stdout
        account.creds.unlink()
        r = account.login()
        assert r.returncode == 1
        assert r.stdout.splitlines()[-1] == f"✗ Failed to verify token: the portal answered 307 with a redirect to {target}"
        assert not account.creds.exists()
        assert other.requests == []


# A NUL cannot be passed in the environment; the file can hold one.
HOSTILE_TOKENS = ["tok\r\nX-Injected: yes", "tok\nX-Injected: yes", "tok\tx", "tok\x7f", "tok x"]


@pytest.mark.parametrize("token", HOSTILE_TOKENS)
def test_a_token_with_a_control_character_from_the_variable_is_never_sent(account, token):
    r = run("whoami", env={"NORVANE_TOKEN": token, "NORVANE_PORTAL": account.portal.url})
    assert (r.returncode, r.stdout) == (1, "✗ NORVANE_TOKEN holds a character no token has (a line break, "
                                           "a space, a control character) — set it to the token alone\n")
    assert account.portal.requests == []


@pytest.mark.parametrize("token", [*HOSTILE_TOKENS, "tok\x00x"])
def test_a_stored_token_with_a_control_character_is_never_sent(account, token):
    account.store({"token": token, "portal": account.portal.url})
    r = run("whoami")
    assert (r.returncode, r.stdout) == (1, "✗ corrupted credentials file: the token holds a character no "
                                           "token has — run 'norvane login' again\n")
    assert account.portal.requests == []
