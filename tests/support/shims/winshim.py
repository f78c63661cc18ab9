#!/usr/bin/python3
"""Runs a Linux stand-in for a `.cmd` file under Wine (see install_tool in
norvane_test.py): winshim.py <stand-in> <done> <arguments...>, where the
stand-in's path ends in the name of the tool it stands for.

Wine's `start /unix` starts the program in the program's own folder, with
standard streams of its own and without anyone waiting for it. So this goes
to the folder the .cmd ran in ($SHIM_CWD, a Windows path), runs the stand-in
with its output in <done>.out and <done>.err, and writes its exit
status to <done>.rc last, whole, which the .cmd waits for."""
import os
import runpy
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from norvane_test import linux_path  # noqa: E402

target, done, *args = sys.argv[1:]


def run():
    """Runs the stand-in as the .cmd's program would run; returns its exit status."""
    os.chdir(linux_path(os.environ.get("SHIM_CWD", "/")))
    for fd, suffix in ((1, ".out"), (2, ".err")):
        out = os.open(done + suffix, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(out, fd)
        os.close(out)
    stdin = os.open(os.devnull, os.O_RDONLY)
    os.dup2(stdin, 0)
    os.close(stdin)
    sys.argv = [target, *args]
    try:
        runpy.run_path(target, run_name="__main__")
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    return 0


status = 1
try:
    status = run()
finally:
    # Whatever happened, the .cmd must stop waiting: a fault here shows on
    # standard error (in <done>.err once that is open) and as status 1.
    sys.stdout.flush()
    sys.stderr.flush()
    for suffix in (".out", ".err"):
        if not os.path.exists(done + suffix):
            open(done + suffix, "w").close()
    with open(done + ".rc.part", "w") as f:
        f.write(f"{status}\n")
    os.rename(done + ".rc.part", done + ".rc")
