"""The per-test time limit of the pytest suites: a hanging test fails alone."""
import os
import pathlib
import subprocess
import sys
import time

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"


def test_a_hanging_test_fails_alone_and_its_child_is_ended(tmp_path):
    duration = f"300.{os.getpid() % 1000:03d}"  # a sleep of our own to look for afterwards
    (tmp_path / "conftest.py").write_text(
        f"import sys\nsys.path.insert(0, {str(SUPPORT)!r})\nimport time_limit\n"
        "pytest_runtest_setup = pytest_runtest_call = pytest_runtest_teardown = time_limit.hook(2)\n")
    (tmp_path / "test_inner.py").write_text(
        "import subprocess\n"
        f"def test_hangs():\n    subprocess.run(['sleep', '{duration}'])\n"
        "def test_next():\n    pass\n")
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert time.monotonic() - start < 60
    assert r.returncode == 1, r.stdout
    assert "1 failed, 1 passed" in r.stdout
    assert "test_hangs ran past its time limit of 2 s" in r.stdout
    assert subprocess.run(["pgrep", "-fx", f"sleep {duration}"], capture_output=True).returncode == 1
