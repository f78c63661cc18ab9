"""A time limit for each test, so that one hanging test fails on its own
instead of holding up the whole suite until ctest's limit ends it.

An alarm signal in the test process raises inside the test (or fixture)
that is running: a blocked wait (a child process, a sleep, a socket read)
is interrupted, subprocess.run kills its child, and the test fails with
the limit in its message. A conftest installs the hooks with

    pytest_runtest_setup = pytest_runtest_call = pytest_runtest_teardown = time_limit.hook(120)
"""
import signal

import pytest


class TimeLimitExceeded(Exception):
    pass


def _limited(item, seconds):
    def expire(signum, frame):
        raise TimeLimitExceeded(f"{item.nodeid} ran past its time limit of {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def hook(seconds):
    """A hook wrapper for the setup, call and teardown of each test: each gets `seconds`."""

    @pytest.hookimpl(hookwrapper=True)
    def limited(item):
        yield from _limited(item, seconds)

    return limited
