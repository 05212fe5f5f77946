"""The frame companion beside process events: the interpreter's exit while a daemon thread is in a
call, a fork made while another thread's first call starts the pool, a fork made by a signal
handler during a call, and worker threads the system refuses at the first call. Each case runs
in a fresh interpreter with a timeout, since on failure it aborts or hangs; each must end with
ordinary outcomes and nothing on standard error."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from test_pool import preloaded, refuse_threads  # noqa: F401 (the preload library's fixture)
from test_process_events import fork_in_a_handler_during

TESTS = os.path.dirname(os.path.abspath(__file__))

QUIET = "import warnings; warnings.simplefilter('ignore')\n"

# This compiler's AddressSanitizer runtime takes no lock of its allocator around fork: a child
# forked while another thread is inside that allocator's slow path hangs at its first malloc
# (CPython's own, in PyOS_AfterFork_Child), whatever the code under test does. The plain runs
# keep the fork-during-start case.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# A daemon thread calls the companion over and over, so that it is inside a call (most of the
# time detached, computing) when the interpreter exits; a __del__ run at finalisation keeps the
# interpreter finalising long enough for the thread to come back meanwhile, which ends it there.
EXIT_DURING_CALLS = QUIET + """
import threading, time
import numpy as np
from movra_frames import _native

rng = np.random.default_rng(0)
{setup}
calling = threading.Event()
def calls():
    while True:
        calling.set()
        try:
            call()
        except ValueError:
            pass
threading.Thread(target=calls, daemon=True).start()
calling.wait()
time.sleep(0.05)

class SlowExit:
    def __del__(s, sleep=time.sleep): sleep(0.5)

keep = SlowExit()
"""

EXIT_SETUPS = {
    "extract": """
values = rng.normal(size=2_000_000)
offsets = np.arange(0, len(values) + 1, 1000)
call = lambda: _native.extract(values, offsets)
""",
    "grouping": """
codes = rng.integers(0, 100_000, size=1_000_000, dtype=np.uint32)
values = rng.normal(size=len(codes))
call = lambda: _native.group_codes(codes, 100_000, values)
""",
    # The thread is ended in Python code that the call runs (it names the failing series).
    "describe": """
values = np.array([1.0, np.nan, 2.0])
call = lambda: _native.extract(values, np.array([0, 3]), describe=lambda i: time.sleep(0.2) or "s")
""",
}

# Rounds, each in a process forked from this one (which never calls the companion, so each round
# starts the pool afresh): a thread makes the first call, a grouping, which starts the pool while
# detached; the round's main thread forks a moment later, mostly while the pool is being started.
# The child's own call must give the right codes within a second. Reports the rounds and those
# whose child failed or hung.
FORK_DURING_POOL_START = QUIET + """
import json, os, signal, threading, time
import numpy as np
from movra_frames import _native

ids = np.arange(200_000, dtype=np.int64) % 1000

def right(result):
    return (result is not None and result[1] == 1000
            and np.array_equal(result[0], ids) and np.array_equal(result[2], np.arange(1000)))

def one_round(delay):
    first = threading.Thread(target=_native.dense_codes, args=(ids,))
    first.start()
    until = time.perf_counter() + delay
    while time.perf_counter() < until:
        pass
    child = os.fork()
    if child == 0:
        os._exit(0 if right(_native.dense_codes(ids)) else 1)
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            first.join()
            os._exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.001)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    os._exit(2)

rounds, failed = 0, []
deadline = time.monotonic() + 5
while rounds < 50 and time.monotonic() < deadline:
    pid = os.fork()
    if pid == 0:
        one_round(delay=(rounds % 25) * 0.0001)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if status != 0:
        failed.append((rounds, status))
    rounds += 1
print(json.dumps({"rounds": rounds, "failed": failed}))
"""

# A signal handler forks during a long call; the child reports how the call ended, what it wrote
# to standard error and whether a later call computes.
FORK_IN_A_HANDLER = fork_in_a_handler_during(
    setup="""
from movra_frames import _native

values = np.zeros(200_000_000)  # seconds on one thread
offsets = np.arange(0, len(values) + 1, 100_000)
small = lambda: _native.extract(np.arange(7.0), np.array([0, 3, 7])).tobytes()
expected_small = small()
""",
    long_call="_native.extract(values, offsets)",
    more_report="""
        "later_call": small() == expected_small,
""")

# Under the preload library that refuses threads (none allowed at first): two rounds of an
# extraction and a grouping large enough for the pool, then threads are allowed and two more
# rounds follow. Every result is checked against movra.extract_features (called only once threads
# can be had: its own calls fail while none can) and a stable sort by NumPy. Reports how often a
# thread was asked for before and after threads were allowed, and the process's threads.
REFUSED_AT_THE_FIRST_CALL = QUIET + """
import ctypes, json, os, sys
import numpy as np
from movra_frames import FEATURES, _native

shim = ctypes.CDLL(None)
rng = np.random.default_rng(3)
values = rng.normal(size=40_000)
offsets = np.arange(0, len(values) + 1, 100)
codes = rng.integers(0, 1000, size=len(values), dtype=np.uint32)

def both():
    return _native.extract(values, offsets), _native.group_codes(codes, 1000, values,
                                                                 first_rows=False)

refused = [both() for _ in range(2)]
asked_while_refused = shim.movra_test_thread_attempts()
shim.movra_test_set_threads_allowed(-1)
allowed = [both() for _ in range(2)]
asked_in_all = shim.movra_test_thread_attempts()

import movra
rows = movra.extract_features([{"s": values[a:b]} for a, b in zip(offsets[:-1], offsets[1:])])
table = np.array([[row["s"][name] for name in FEATURES] for row in rows])
grouped = values[np.argsort(codes, kind="stable")]
group_offsets = np.concatenate([[0], np.cumsum(np.bincount(codes, minlength=1000))])
for features, (grouped_values, grouped_offsets, firsts) in refused + allowed:
    assert features.tobytes() == table.tobytes()
    assert grouped_values.tobytes() == grouped.tobytes() and firsts is None
    assert np.array_equal(grouped_offsets, group_offsets)
print(json.dumps({"asked_while_refused": asked_while_refused, "asked_in_all": asked_in_all,
                  "threads": len(os.listdir("/proc/self/task"))}))
"""


def run(code: str, env: dict, timeout: float) -> subprocess.CompletedProcess:
    full_env = {**os.environ, "PYTHONWARNINGS": "ignore", "OPENBLAS_NUM_THREADS": "1", **env}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=timeout, cwd=TESTS)


def check_exit_during_calls(setup: str, request):
    for attempt in range(3):
        result = run(EXIT_DURING_CALLS.format(setup=EXIT_SETUPS[setup]), {"MOVRA_NUM_THREADS": "2"},
                     timeout=30)
        assert (result.returncode, result.stderr) == (0, ""), (attempt, result.stderr[-2000:])


def check_fork_during_pool_start(setup: str, request):
    result = run(FORK_DURING_POOL_START, {"MOVRA_NUM_THREADS": "16"}, timeout=60)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]
    report = json.loads(result.stdout)
    assert report["rounds"] >= 10 and report["failed"] == [], report


def check_fork_in_a_handler(setup: str, request):
    result = run(FORK_IN_A_HANDLER, {"MOVRA_NUM_THREADS": "1"}, timeout=60)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]
    report = json.loads(result.stdout)
    assert report["error"] == "RuntimeError", report
    assert "does not cross a fork made during a call" in report["message"], report
    assert report["after"] < 1.0 and report["later_call"], report
    assert report["stderr"] == "", report


def check_refused_at_the_first_call(setup: str, request):
    library = request.getfixturevalue("refuse_threads")
    result = run(REFUSED_AT_THE_FIRST_CALL, preloaded(library, 0), timeout=60)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]
    report = json.loads(result.stdout)
    # Each refused call asked again; once allowed, the eight workers started at once.
    assert report["asked_while_refused"] >= 4, report
    assert report["asked_in_all"] == report["asked_while_refused"] + 8, report
    assert report["threads"] >= 9, report


@pytest.mark.parametrize(
    "check, setup",
    [
        (check_exit_during_calls, "extract"),
        (check_exit_during_calls, "grouping"),
        (check_exit_during_calls, "describe"),
        pytest.param(check_fork_during_pool_start, None, marks=pytest.mark.skipif(
            UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe")),
        (check_fork_in_a_handler, None),
        (check_refused_at_the_first_call, None),
    ],
    ids=["exit-during-extract", "exit-during-grouping", "exit-in-describe",
         "fork-during-pool-start", "fork-in-a-handler", "threads-refused-at-the-first-call"],
)
def test_process_event_around_a_companion_call(check, setup, request):
    check(setup, request)
