"""A loopback fake of the portal's publish endpoint.

POST /api/publish must come with a bearer token, a chunked multipart body and
no Content-Length. The body is parsed, the gzip-compressed tar of the
"source" part is opened and listed, and every request is recorded for the
test to look at. The answer (status, body, content type) is set by the test;
`close_after` makes the portal drop the connection after reading that many
body bytes instead of answering; `delay` holds the answer back, as a portal
that builds before it answers does. The answer may carry extra headers
(a Location for a redirect). A GET to any path answers `get_status` and
`get_body` and is recorded in `gets`, so that a followed redirect shows.

Run as a program it serves until killed and writes its address to the file
given with --url-file (used by the benchmarks).
"""
import argparse
import gzip
import http.server
import io
import json
import tarfile
import threading
import time


class Upload:
    """What one publish request carried."""

    def __init__(self):
        self.headers = {}
        self.chunked = False
        self.content_length = None
        self.parts = []  # (headers dict with lower-case names, content bytes)
        self.manifest = None
        self.source_name = None
        self.source_type = None
        self.source_size = 0
        self.entries = []  # (name, mode, size, mtime, type) of the tar members
        self.problems = []  # everything that broke the rules


def read_chunked(rfile, limit=None):
    """Reads a chunked body; stops early (returns None) once `limit` bytes are in."""
    out = bytearray()
    while True:
        line = rfile.readline(1024)
        if not line:
            raise ValueError("connection closed inside the chunked body")
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return bytes(out)
        out += rfile.read(size)
        if rfile.read(2) != b"\r\n":
            raise ValueError("chunk not followed by CRLF")
        if limit is not None and len(out) >= limit:
            return None


def parse_multipart(body, boundary):
    """The parts of a multipart/form-data body as (headers, content) pairs."""
    delim = b"--" + boundary
    if not body.startswith(delim):
        raise ValueError("body does not start with the boundary")
    parts = []
    pos = len(delim)
    while True:
        if body[pos:pos + 2] == b"--":
            return parts
        if body[pos:pos + 2] != b"\r\n":
            raise ValueError("boundary not followed by CRLF")
        head_end = body.index(b"\r\n\r\n", pos)
        headers = {}
        for line in body[pos + 2:head_end].split(b"\r\n"):
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        end = body.index(b"\r\n" + delim, head_end + 4)
        parts.append((headers, body[head_end + 4:end]))
        pos = end + 2 + len(delim)


def disposition(headers):
    """The parameters of a Content-Disposition header, e.g. {"name": "source"}."""
    params = {}
    for item in headers.get("content-disposition", "").split(";")[1:]:
        key, _, value = item.strip().partition("=")
        params[key] = value.strip('"')
    return params


class Portal:
    """The fake portal on 127.0.0.1 with a free port; use as a context manager."""

    def __init__(self, status=200, body=None, content_type="application/json", keep_source=False):
        self.status = status
        self.body = body if body is not None else {"status": "approved"}
        self.content_type = content_type
        self.headers = {}
        self.close_after = None
        self.delay = 0.0  # seconds to wait after the body before answering
        self.keep_source = keep_source
        self.uploads = []
        self.gets = []  # paths of GET requests
        self.get_status, self.get_body = 200, {"status": "approved"}
        self.source = None  # the last archive's bytes when keep_source is set
        portal = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                portal.handle(self)

            def do_GET(self):
                portal.gets.append(self.path)
                portal.send(self, portal.get_status, portal.get_body, "application/json", {})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def answer(self, status, body, content_type="application/json", headers=None):
        self.status, self.body, self.content_type = status, body, content_type
        self.headers = headers or {}

    @staticmethod
    def send(h, status, body, content_type, headers):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        data = data.encode() if isinstance(data, str) else data
        try:
            h.send_response(status)
            h.send_header("Content-Type", content_type)
            for name, value in headers.items():
                h.send_header(name, value)
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)
        except OSError:
            pass  # the client has gone (an interrupted upload)

    def handle(self, h):
        up = Upload()
        self.uploads.append(up)
        up.headers = {k.lower(): v for k, v in h.headers.items()}
        if h.path != "/api/publish":
            up.problems.append(f"path {h.path}")
        up.content_length = up.headers.get("content-length")
        up.chunked = up.headers.get("transfer-encoding", "").lower() == "chunked"
        if up.content_length is not None:
            up.problems.append("Content-Length present")
        if not up.chunked:
            up.problems.append("body not chunked")
            h.send_error(411)
            return
        if self.close_after is not None:
            read_chunked(h.rfile, self.close_after)
            h.close_connection = True
            h.connection.shutdown(2)
            return
        try:
            body = read_chunked(h.rfile)
            self.check_body(up, body)
        except (ValueError, OSError, tarfile.TarError, EOFError) as e:
            up.problems.append(f"bad body: {e}")
        if self.delay:
            time.sleep(self.delay)
        self.send(h, self.status, self.body, self.content_type, self.headers)

    def check_body(self, up, body):
        ctype = up.headers.get("content-type", "")
        if not ctype.startswith("multipart/form-data; boundary="):
            up.problems.append(f"content type {ctype!r}")
            return
        up.parts = parse_multipart(body, ctype.split("boundary=", 1)[1].strip('"').encode())
        names = [disposition(hd).get("name") for hd, _ in up.parts]
        if names != ["manifest", "source"]:
            up.problems.append(f"parts {names}")
            return
        (mh, manifest), (sh, source) = up.parts
        if "filename" in disposition(mh) or "content-type" in mh:
            up.problems.append("manifest part has a file name or type")
        up.manifest = manifest.decode()
        up.source_name = disposition(sh).get("filename")
        up.source_type = sh.get("content-type")
        up.source_size = len(source)
        if self.keep_source:
            self.source = source
        gzip.decompress(source)  # a damaged gzip stream raises here
        with tarfile.open(fileobj=io.BytesIO(source), mode="r:gz") as tar:
            up.entries = [(m.name, m.mode, m.size, m.mtime, m.type) for m in tar.getmembers()]
            for m in tar.getmembers():
                tar.extractfile(m).read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url-file", required=True)
    args = parser.parse_args()
    with Portal() as portal:
        with open(args.url_file, "w") as f:
            f.write(portal.url)
        threading.Event().wait()


if __name__ == "__main__":
    main()
