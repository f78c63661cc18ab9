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
    # The streams this was started with may be closed (a tool run with
    # `2>&-` hands that on): then a file opened here can take the number
    # itself, and Python has no sys.stderr.
    for fd, path, flags in ((1, done + ".out", os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
                            (2, done + ".err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
                            (0, os.devnull, os.O_RDONLY)):
        opened = os.open(path, flags, 0o644)
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
    sys.stdout = sys.stdout or open(1, "w", closefd=False)
    sys.stderr = sys.stderr or open(2, "w", closefd=False)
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
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    for suffix in (".out", ".err"):
        if not os.path.exists(done + suffix):
            open(done + suffix, "w").close()
    with open(done + ".rc.part", "w") as f:
        f.write(f"{status}\n")
    os.rename(done + ".rc.part", done + ".rc")
