"""Real-toolchain helpers for the end-to-end suite: packing the JavaScript
packages, pointing a project at them, and mounting a built space bundle in
headless Chromium through the host contract (tests/support/host/index.html)."""
import contextlib
import functools
import html
import http.server
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import threading
import urllib.parse
import uuid

HOST_DIR = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HOST_DIR.parents[2]
CLI_PACKAGE = SOURCE_DIR / "npm" / "cli"
SDK_PACKAGE = SOURCE_DIR / "tests" / "fixtures" / "sdk"
VENDOR_PACKAGES = ("@norvane-space/cli", "@norvane-space/sdk")

# The global builds of the packages a space shares with the host, by the
# name the host page loads them under.
HOST_LIBS = {
    "vue.global.prod.js": "vue/dist/vue.global.prod.js",
    "pinia.iife.prod.js": "pinia/dist/pinia.iife.prod.js",
    "vueuse-shared.iife.min.js": "@vueuse/shared/dist/index.iife.min.js",
    "vueuse-core.iife.min.js": "@vueuse/core/dist/index.iife.min.js",
}

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    "--disable-dev-shm-usage", "--hide-scrollbars", "--window-size=1024,768",
]


@functools.lru_cache(maxsize=None)
def real_npm_cache():
    """The npm cache of the user running the tests, so that temp HOMEs still install from it."""
    out = subprocess.run(["npm", "config", "get", "cache"], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def npm_env(base=None):
    """Environment for npm, npx and Vite: the shared cache, cached metadata first, no chatter."""
    env = dict(os.environ if base is None else base)
    env.update({
        "npm_config_cache": real_npm_cache(),
        "npm_config_prefer_offline": "true",
        "npm_config_audit": "false",
        "npm_config_fund": "false",
        "npm_config_update_notifier": "false",
        "npm_config_loglevel": "error",
    })
    return env


def pack(package_dir, dest_dir):
    """Packs package_dir with npm into dest_dir under a name no earlier run used; returns its path.

    npm keys installed tarballs by path and integrity from the lock file, so a
    reused file name with new contents would install stale contents."""
    dest_dir = pathlib.Path(dest_dir)
    dest_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=dest_dir) as tmp:
        out = subprocess.run(["npm", "pack", "--json", "--pack-destination", tmp, str(package_dir)],
                             capture_output=True, text=True, check=True, env=npm_env())
        filename = json.loads(out.stdout)[0]["filename"]
        unique = dest_dir / f"{filename[:-len('.tgz')]}-{uuid.uuid4().hex[:12]}.tgz"
        shutil.move(os.path.join(tmp, filename), unique)
    return unique


def point_vendor_packages(project_dir, tarballs):
    """Rewrites the project's package.json so that the two vendor packages install from tarballs.

    tarballs maps package name to tarball path. Other members keep their order."""
    path = pathlib.Path(project_dir) / "package.json"
    data = json.loads(path.read_text())
    for name, tgz in tarballs.items():
        data.setdefault("devDependencies", {})[name] = f"file:{tgz}"
    path.write_text(json.dumps(data, indent=2) + "\n")


def run_checked(args, cwd, env=None, timeout=300):
    """Runs a command; raises with its output when it fails."""
    proc = subprocess.run(args, cwd=cwd, env=env or npm_env(), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise AssertionError(f"{args} failed with {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def apt_install(*packages):
    """Installs Debian packages (as root, or through sudo); raises when apt-get fails."""
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages],
                   check=True, env=env)


def ensure_node():
    """Makes sure node, npm and npx are on PATH, installing Debian's packages when they are missing."""
    if not all(shutil.which(tool) for tool in ("node", "npm", "npx")):
        apt_install("nodejs", "npm")


def ensure_chromium():
    """Returns the Chromium path, installing Debian's package when it is missing."""
    if not os.access(CHROMIUM, os.X_OK):
        apt_install("chromium")
    return CHROMIUM


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HostServer:
    """A loopback HTTP server for host pages; each mount gets its own folder under the root."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        handler = functools.partial(_QuietHandler, directory=str(self.root))
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    def stage(self, bundle, node_modules):
        """Lays out the host page, the shared libraries and the bundle; returns the folder's URL path."""
        name = uuid.uuid4().hex[:12]
        site = self.root / name
        (site / "lib").mkdir(parents=True)
        for item in ("index.html", "host.js"):
            shutil.copy(HOST_DIR / item, site / item)
        for target, source in HOST_LIBS.items():
            shutil.copy(pathlib.Path(node_modules) / source, site / "lib" / target)
        shutil.copy(bundle, site / "space.js")
        return f"http://127.0.0.1:{self.port}/{name}/"


_REPORT = re.compile(r'<pre id="host-report">(.*?)</pre>', re.S)


def mount(server, bundle, space_id, node_modules, route="", loads=1, screenshot=None):
    """Loads bundle into the host page and mounts pages[route] in headless Chromium.

    The bundle runs `loads` times before the mount, as after reinstalls.
    Returns the page's report: state, globalName, globals, addedGlobals (what
    the bundle's loads added to window), pages, heading,
    headingVisible, headingColor, styleElement, styleElements, text, images,
    loads, errors. With screenshot set, also saves a PNG of the page there."""
    base = server.stage(bundle, node_modules)
    query = "?" + urllib.parse.urlencode({"space": space_id, "bundle": "space.js", "route": route, "loads": loads})
    url = base + "index.html" + query
    with tempfile.TemporaryDirectory() as profile:
        args = [ensure_chromium(), *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                "--virtual-time-budget=10000", "--dump-dom", url]
        proc = subprocess.run(args, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        if screenshot:
            subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                            "--virtual-time-budget=10000", f"--screenshot={screenshot}", url],
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    found = _REPORT.search(proc.stdout)
    if not found:
        raise AssertionError(f"no host report in the page (exit {proc.returncode})\n{proc.stdout[-2000:]}\n"
                             f"{proc.stderr[-2000:]}")
    return json.loads(html.unescape(found.group(1)))


@contextlib.contextmanager
def process_group(args, cwd, env, log_path):
    """Starts a long-running command in its own process group; ends the whole group on exit."""
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, 15)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, 9)
            proc.wait()
