"""Helpers shared by the CLI and end-to-end suites."""
import os
import pathlib
import re
import socket
import subprocess

SOURCE_DIR = pathlib.Path(os.environ.get("NORVANE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN = os.environ.get("NORVANE_BIN", str(SOURCE_DIR / "build" / "norvane"))


def run(*args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120, binary=None):
    """Runs the binary (or a copy of it at `binary`); returns the CompletedProcess with text output."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([binary or BIN, *args], cwd=cwd, env=full_env, stdin=stdin,
                          capture_output=True, text=True, timeout=timeout)


def sanitized():
    """True when the binary is built with a sanitizer."""
    data = pathlib.Path(BIN).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def has_ipv6_loopback():
    """Whether this machine can bind ::1 (some containers have no IPv6)."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def project_version():
    """The one source of the version: project(... VERSION x.y.z) in CMakeLists.txt."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^project\(norvane VERSION (\S+)", text, re.M).group(1)
