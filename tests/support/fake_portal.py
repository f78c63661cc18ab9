"""A loopback stand-in for the portal, started by the tests themselves.

    with FakePortal() as portal:
        portal.login_query = {"token": "tok-1"}        # what cli-login redirects with
        portal.verify_status, portal.verify_body = 200, '{"user": {...}}'
        ... run norvane with --portal portal.url ...
        portal.requests                                # (method, raw path, headers) seen

GET /api/auth/cli-login?callback=URL answers 302 to URL with `login_query`
added as its query (None: no query at all). GET /api/auth/cli-verify answers
`verify_status` and `verify_body` after `verify_delay` seconds, or a 307 to
`verify_redirect` when that is set. Every other
request gets 404. Paths are matched after collapsing doubled slashes, so a
portal address given with a trailing slash reaches the same routes; the raw
path stays in `requests`.

Run as a script it serves until interrupted, printing its address:
    python3 fake_portal.py [--token T | --error E] [--verify-status N] [--verify-body B]
"""
import argparse
import http.server
import re
import threading
import time
import urllib.parse

LOGIN_PATH = "/api/auth/cli-login"
VERIFY_PATH = "/api/auth/cli-verify"

DEFAULT_USER_BODY = '{"user": {"id": "u-1", "name": "Ada", "email": "ada@example.com"}}'


class FakePortal:
    def __init__(self, host="127.0.0.1"):
        self.login_query = {"token": "tok-1"}
        self.verify_status = 200
        self.verify_body = DEFAULT_USER_BODY
        self.verify_delay = 0.0
        self.verify_redirect = None
        self.requests = []
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer((host, 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = None

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def seen(self, path):
        """The requests whose route (doubled slashes collapsed, no query) is `path`."""
        with self._lock:
            return [r for r in self.requests if route(r[1]) == path]

    def _record(self, method, path, headers):
        with self._lock:
            self.requests.append((method, path, dict(headers)))

    def _handler_class(self):
        portal = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                # The request line as sent: http.server collapses a leading "//" in self.path.
                raw = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
                portal._record("GET", raw, self.headers.items())
                where = route(self.path)
                if where == LOGIN_PATH:
                    return self._login()
                if where == VERIFY_PATH:
                    return self._verify()
                self._send(404, "text/plain", "404 page not found\n")

            def _login(self):
                query = urllib.parse.parse_qs(self.path.partition("?")[2])
                callback = query.get("callback", [""])[0]
                if not callback:
                    return self._send(400, "text/plain", "missing callback\n")
                target = callback
                if portal.login_query is not None:
                    sep = "&" if "?" in callback else "?"
                    target += sep + urllib.parse.urlencode(portal.login_query)
                self._send(302, "text/plain", "", {"Location": target})

            def _verify(self):
                if portal.verify_delay:
                    time.sleep(portal.verify_delay)
                if portal.verify_redirect:
                    return self._send(307, "text/plain", "", {"Location": portal.verify_redirect})
                self._send(portal.verify_status, "application/json", portal.verify_body)

            def _send(self, status, content_type, body, headers=None):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for key, value in (headers or {}).items():
                    self.send_header(key, value)
                self.end_headers()
                self.wfile.write(data)

        return Handler


def route(raw_path):
    """The path of a request target without its query, doubled slashes collapsed."""
    # Not urlsplit: it would take "//api/..." for a host name.
    return re.sub(r"/{2,}", "/", raw_path.split("?", 1)[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token", default="tok-1")
    parser.add_argument("--error")
    parser.add_argument("--verify-status", type=int, default=200)
    parser.add_argument("--verify-body", default=DEFAULT_USER_BODY)
    args = parser.parse_args()
    portal = FakePortal()
    portal.login_query = {"error": args.error} if args.error else {"token": args.token}
    portal.verify_status, portal.verify_body = args.verify_status, args.verify_body
    with portal:
        print(portal.url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
