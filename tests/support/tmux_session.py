"""A real terminal for tests: a shell in a private tmux server of fixed size."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import uuid

EXIT_RE = re.compile(r"^EXIT=(\d+)$", re.M)


class TmuxSession:
    """A bash prompt ("$ ") in its own tmux server (tmux -L <unique>)."""

    def __init__(self, width=100, height=30, cwd=None, env=None):
        self._scripts = []
        self.socket = f"norvane-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env.pop("TMUX", None)
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-s", "main",
                   "bash --norc --noprofile", cwd=cwd, env=full_env)
        # A set-up that fails (a slow prompt, a test's time limit) hands no
        # session to the caller, so its server is ended here or never.
        try:
            self._tmux("set-option", "-g", "status", "off")
            self.type("PS1='$ '; clear")
            self.keys("Enter")
            self.wait_for(lambda screen: screen == "$")
        except BaseException:
            self.kill()
            raise

    def _tmux(self, *args, cwd=None, env=None):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], cwd=cwd, env=env,
                              capture_output=True, text=True, check=True, timeout=20).stdout

    def run(self, *argv, stty_to=None):
        """Types a command line that echoes EXIT=<code> when it ends. With
        `stty_to`, the line runs under `sh`, which leaves the terminal as the
        program left it (an interactive bash resets it after a program dies
        of a signal), and writes `stty -a` into that file first.

        The command itself goes into a short script, so that the typed line
        stays short and never wraps, however long the paths in it are."""
        command = " ".join(shlex.quote(a) for a in argv)
        script = pathlib.Path(tempfile.mkdtemp(prefix="t", dir="/tmp")) / "r"
        if stty_to is None:
            script.write_text(command + "\n")
            self.type(f". {script}; echo EXIT=$?")
        else:
            script.write_text(f"{command}; code=$?; stty -a > {shlex.quote(str(stty_to))}; exit $code\n")
            self.type(f"sh {script}; echo EXIT=$?")
        self._scripts.append(script)
        self.keys("Enter")

    def type(self, text):
        self._tmux("send-keys", "-t", "main", "-l", "--", text)

    def keys(self, *names):
        self._tmux("send-keys", "-t", "main", *names)

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "main", "-x", str(width), "-y", str(height))

    def pane_pid(self):
        return int(self._tmux("display-message", "-p", "-t", "main", "#{pane_pid}").strip())

    def screen(self, escapes=False):
        """The visible screen, trailing blanks and empty lines removed."""
        args = ["capture-pane", "-p", "-t", "main"] + (["-e"] if escapes else [])
        return "\n".join(line.rstrip() for line in self._tmux(*args).split("\n")).rstrip("\n")

    def wait_for(self, predicate, timeout=10.0):
        """Polls the screen until predicate(screen) (or a text it contains) holds."""
        check = predicate if callable(predicate) else (lambda s: predicate in s)
        deadline = time.monotonic() + timeout
        screen = self.screen()
        while not check(screen):
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out; screen was:\n{screen}")
            time.sleep(0.05)
            screen = self.screen()
        return screen

    def wait_exit(self, timeout=15.0):
        """Waits for the EXIT= line of the last run; returns (code, screen)."""
        screen = self.wait_for(lambda s: EXIT_RE.search(s), timeout)
        return int(EXIT_RE.findall(screen)[-1]), screen

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=20)
        for script in self._scripts:
            shutil.rmtree(script.parent, ignore_errors=True)

    def stty_flags(self):
        """The terminal's mode flags ("icanon", "-echo", ...) as `stty -a` reports them."""
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "stty"
            self.type(f"stty -a > {out}.tmp; mv {out}.tmp {out}")
            self.keys("Enter")
            deadline = time.monotonic() + 10
            while not out.exists():
                if time.monotonic() > deadline:
                    raise AssertionError(f"stty did not run; screen was:\n{self.screen()}")
                time.sleep(0.05)
            return read_stty(out)


def read_stty(path):
    """The mode flags in a file written by `stty -a`."""
    text = pathlib.Path(path).read_text()
    return {word for word in re.split(r"[\s;]+", text) if re.fullmatch(r"-?[a-z0-9]+", word)}


def pids_running(needle):
    """The ids of processes whose command line (arguments joined by blanks) contains `needle`."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if needle in cmdline and entry.name != str(os.getpid()):
            pids.append(int(entry.name))
    return pids
