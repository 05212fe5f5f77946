"""Shared helpers for the Python tests of movra."""

import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest


# The median's two failure messages, which every PanicError of a bad series carries.
EMPTY_MESSAGE = "index out of bounds: the length is 0 but the index is 18446744073709551615"
NAN_MESSAGE = "required value absent: two values of the series have no ordering (one is NaN)"


def float_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def same_float(a: float, b: float) -> bool:
    """Bit-for-bit equality, except that any NaN equals any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return float_bits(a) == float_bits(b)


def run_python(code: str, env: dict | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (the one running the tests) and returns the result."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


@pytest.fixture
def python():
    return run_python


def run_interrupted_child(code: str, env: dict) -> tuple[dict, float, str]:
    """Runs `code` in a fresh interpreter, sends it SIGINT half a second after it prints "ready",
    and returns the "key value" lines it printed, the seconds from the signal to its "caught"
    time, and its standard error. The child must print "ok True" last."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, **env),
    )
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert lines.get("ok") == "True", (out, err)
    return lines, float(lines["caught"]) - sent_at, err
