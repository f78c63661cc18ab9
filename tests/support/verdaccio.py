"""A real npm registry (Verdaccio, installed from npm once into a cache folder) on a loopback port.

It holds only what the tests publish (no uplink), lets one test user publish,
and ends with the test: on close, and through the parent-death signal even
when the test process itself is killed."""
import ctypes
import fcntl
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import harness

VERSION = "6"
_PR_SET_PDEATHSIG = 1


def ensure_installed(cache_dir):
    """Installs Verdaccio into cache_dir unless a finished install is there; returns its start script.
    Test workers side by side install it once: the others wait on the lock, and an install cut off
    half-way (no stamp) is made again from nothing."""
    cache_dir = pathlib.Path(cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    script = cache_dir / "node_modules" / "verdaccio" / "bin" / "verdaccio"
    stamp = cache_dir / f"installed-{VERSION}"
    with open(cache_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stamp.exists():
            shutil.rmtree(cache_dir / "node_modules", ignore_errors=True)
            harness.run_checked(["npm", "install", "--no-save", "--prefix", str(cache_dir), f"verdaccio@{VERSION}"],
                                cwd=cache_dir, timeout=600)
            stamp.touch()
    return script


def _die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Verdaccio:
    def __init__(self, script, work_dir):
        work = pathlib.Path(work_dir)
        work.mkdir(parents=True, exist_ok=True)
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        config = work / "config.yaml"
        config.write_text(
            f"storage: {work / 'storage'}\n"
            f"auth:\n  htpasswd:\n    file: {work / 'htpasswd'}\n    max_users: 10\n"
            "uplinks: {}\n"
            "max_body_size: 200mb\n"
            "packages:\n"
            "  '**':\n    access: $all\n    publish: $authenticated\n    unpublish: $authenticated\n"
            "log: { type: stdout, format: pretty, level: warn }\n"
        )
        self.log_path = work / "verdaccio.log"
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["node", str(script), "--config", str(config), "--listen", f"127.0.0.1:{self.port}"],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work,
            start_new_session=True, preexec_fn=_die_with_parent)
        try:
            self._wait_ready(90)
            self.token = self._add_user()
        except BaseException:
            self.close()
            raise
        self.npmrc = work / "npmrc"
        self.npmrc.write_text(f"//127.0.0.1:{self.port}/:_authToken={self.token}\n")

    def _wait_ready(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"verdaccio ended at start:\n{self.log_path.read_text()}")
            try:
                with urllib.request.urlopen(self.url + "-/ping", timeout=5):
                    return
            except OSError:
                time.sleep(0.3)
        raise AssertionError(f"verdaccio did not answer within {seconds} s:\n{self.log_path.read_text()}")

    def _add_user(self):
        body = json.dumps({"name": "tester", "password": "tester-password-1"}).encode()
        req = urllib.request.Request(self.url + "-/user/org.couchdb.user:tester", data=body, method="PUT",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)["token"]

    def env(self, base):
        """npm settings that point at this registry with the test user's token."""
        env = dict(base)
        env.update({"npm_config_registry": self.url, "npm_config_userconfig": str(self.npmrc)})
        return env

    def scoped_env(self, base, scope):
        """npm settings that take the packages of scope (e.g. "@norvane-space") from this registry and all
        others from npm's usual one, as a user of a private scope has them."""
        config = self.npmrc.with_name(f"npmrc-{scope.lstrip('@')}")
        config.write_text(f"{scope}:registry={self.url}\n{self.npmrc.read_text()}")
        env = dict(base)
        env["npm_config_userconfig"] = str(config)
        return env

    def publish(self, package, base_env):
        """Publishes a package folder or a packed tarball."""
        package = pathlib.Path(package)
        cwd = package if package.is_dir() else package.parent
        harness.run_checked(["npm", "publish", str(package)], cwd=cwd, env=self.env(base_env), timeout=300)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self._log.close()
