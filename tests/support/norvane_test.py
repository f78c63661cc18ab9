"""Helpers shared by the CLI and end-to-end suites."""
import hashlib
import json
import os
import pathlib
import re
import shlex
import shutil
import socket
import subprocess

SOURCE_DIR = pathlib.Path(os.environ.get("NORVANE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN = os.environ.get("NORVANE_BIN", str(SOURCE_DIR / "build" / "norvane"))
# The command that runs the binary, before its path: empty to run it
# directly, Wine's loader for the Windows build. Found on this process's PATH, since
# the cases hand the tool a PATH of their own.
RUNNER = shlex.split(os.environ.get("NORVANE_RUNNER", ""))
if RUNNER:
    RUNNER[0] = shutil.which(RUNNER[0]) or RUNNER[0]
UNDER_WINE = bool(RUNNER) and "wine" in os.path.basename(RUNNER[0])
# The stand-ins for the tools the binary starts.
SHIMS = SOURCE_DIR / "tests" / "support" / "shims"
_HOST_PATH = os.environ.get("PATH", "/usr/bin:/bin")


def windows_path(path):
    """A Linux path as Windows programs under Wine see it: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def linux_path(path):
    """The Linux path of a Z: path from Wine ("Z:\\tmp\\x" or "Z:/tmp/x"); other text unchanged."""
    text = str(path)
    if text.startswith("\\\\?\\"):
        text = text[4:]
    if text[:2].upper() == "Z:":
        return text[2:].replace("\\", "/") or "/"
    return text


def _wine_user(home):
    """The Wine user name that stands for the home folder `home`."""
    return "nv-" + hashlib.sha1(str(home).encode()).hexdigest()[:12]


def _wine_profile(home):
    """The Wine user whose profile folder is `home`. Wine sets USERPROFILE itself, to
    C:\\users\\$USER inside the prefix, whatever the environment says; a link there
    named after the test's home folder makes that folder the profile."""
    user = _wine_user(home)
    prefix = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
    link = prefix / "drive_c" / "users" / user
    if not link.is_symlink():
        link.parent.mkdir(parents=True, exist_ok=True)
        try:
            link.symlink_to(home)
        except FileExistsError:
            # Another worker made it for the same home folder meanwhile: the
            # name is derived from the folder, so its link is the same.
            pass
    return user


def tool_env(env=None):
    """The environment for the tool: os.environ with `env` over it. Under Wine the
    cases' PATH becomes WINEPATH (Wine takes the Windows PATH from its registry and
    puts WINEPATH before it), wine itself keeps this machine's PATH, and HOME
    becomes the Windows profile folder."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if not UNDER_WINE:
        return full_env
    full_env.setdefault("WINEDEBUG", "-all")
    folders = [f for f in full_env.get("PATH", "").split(os.pathsep) if f]
    full_env["WINEPATH"] = ";".join(windows_path(f) for f in folders)
    full_env["PATH"] = _HOST_PATH
    home = full_env.get("HOME")
    if home:
        full_env["USER"] = full_env["LOGNAME"] = _wine_profile(pathlib.Path(home))
    return full_env


def tool_path(path):
    """`path` as the binary names it in its output: unchanged natively; under Wine
    in the Windows form with "/", a path inside $HOME under the profile folder
    (C:/users/<user>/...) and any other on drive Z:."""
    path = pathlib.Path(path)
    if not UNDER_WINE:
        return str(path)
    home = os.environ.get("HOME")
    if home and path.is_relative_to(home):
        rest = path.relative_to(home).as_posix()
        return f"C:/users/{_wine_user(pathlib.Path(home))}" + ("" if rest == "." else "/" + rest)
    return "Z:" + path.as_posix()


def command(*args, binary=None):
    """The argument vector that runs the binary (or a copy at `binary`) with `args`."""
    return [*RUNNER, binary or BIN, *args]


def run(*args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120, binary=None):
    """Runs the binary (or a copy of it at `binary`); returns the CompletedProcess with text output."""
    return subprocess.run(command(*args, binary=binary), cwd=cwd, env=tool_env(env), stdin=stdin,
                          capture_output=True, text=True, timeout=timeout)


def install_tool(folder, name, target=None):
    """Puts a stand-in named `name` into `folder`: a link to `target` (default the
    shared shim) natively, a `name.cmd` under Wine. Wine starts a Linux program from
    a Windows one detached (no wait, no exit status, its own standard streams), so
    the .cmd starts it with `start /unix` through winshim.py, which writes the
    output and the exit status to files, and waits for the status file."""
    folder = pathlib.Path(folder).resolve()
    target = pathlib.Path(target or SHIMS / "shim.py")
    if not UNDER_WINE:
        (folder / name).symlink_to(target)
        return
    calls = folder / ".calls"
    calls.mkdir(exist_ok=True)
    # The stand-in tells the tools apart by the name it is started under.
    named = calls / name
    named.unlink(missing_ok=True)
    named.symlink_to(target)
    done_unix = f"{calls}/%T%"
    done_win = windows_path(calls) + "\\%T%"
    lines = [
        "@echo off",
        "setlocal",
        'set "SHIM_CWD=%CD%"',
        # Wine's cmd seeds %RANDOM% with the second it starts in, so two calls
        # within a second would share the name: the time adds centiseconds,
        # and whatever an earlier call left under the name goes first.
        'set "T=%TIME%-%RANDOM%-%RANDOM%"',
        'set "T=%T::=%"',
        'set "T=%T:.=%"',
        'set "T=%T:,=%"',
        'set "T=%T: =0%"',
        f'del /q "{done_win}.rc" "{done_win}.out" "{done_win}.err" 2>nul',
        f'start "" /unix /usr/bin/python3 "{SHIMS / "winshim.py"}" "{named}" "{done_unix}" %*',
        ":wait",
        f'if not exist "{done_win}.rc" goto wait',
        f'type "{done_win}.out"',
        f'type "{done_win}.err" 1>&2',
        f'set /p RC=<"{done_win}.rc"',
        "exit /b %RC%",
    ]
    (folder / f"{name}.cmd").write_bytes(("\r\n".join(lines) + "\r\n").encode())


# A stand-in for a project's own Vite, run by real node: it records how it was
# started in vite-call.json and writes the bundle for the manifest's id.
LOCAL_VITE_SCRIPT = """#!/usr/bin/env node
const fs = require('fs')
fs.writeFileSync('vite-call.json', JSON.stringify({
  argv: process.argv.slice(1), cwd: process.cwd(), probe: process.env.NORVANE_TEST_PROBE || null,
}))
const id = JSON.parse(fs.readFileSync('space.manifest.json', 'utf8')).id
fs.mkdirSync('dist', { recursive: true })
fs.writeFileSync(`dist/space-${id}.iife.js`, '(function(){})();\\n')
console.log('local vite ' + process.argv.slice(2).join(' '))
"""


def install_local_vite(proj, package_dir=None, bin_field={"vite": "bin/vite.js"}, launcher=True):
    """Lays the project's own Vite out as an install does: node_modules/vite with a
    package.json whose "bin" (none when None) names LOCAL_VITE_SCRIPT,
    and node_modules/.bin/vite linking to that script (none with launcher=False). With
    `package_dir` the package lies there and node_modules/vite links to it, as pnpm's
    store or a Vite linked in from elsewhere does. Returns node_modules/vite/bin/vite.js."""
    modules = pathlib.Path(proj) / "node_modules"
    package = pathlib.Path(package_dir or modules / "vite")
    (package / "bin").mkdir(parents=True)
    fields = {"name": "vite", "version": "6.0.0"}
    if bin_field is not None:
        fields["bin"] = bin_field
    (package / "package.json").write_text(json.dumps(fields))
    (package / "bin" / "vite.js").write_text(LOCAL_VITE_SCRIPT)
    (package / "bin" / "vite.js").chmod(0o755)
    if package_dir:
        modules.mkdir(exist_ok=True)
        (modules / "vite").symlink_to(package)
    if launcher:
        (modules / ".bin").mkdir(parents=True, exist_ok=True)
        (modules / ".bin" / "vite").symlink_to("../vite/bin/vite.js")
    return modules / "vite" / "bin" / "vite.js"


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
