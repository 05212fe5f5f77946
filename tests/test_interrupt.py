"""A long call ends soon after SIGINT (or a handler that raises), releases what it held, and the
module stays usable, in this process and in a child forked afterwards."""

import sysconfig

import pytest

from conftest import run_interrupted_child

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# The child: builds a batch that takes several seconds, says "ready", and runs it on the main
# thread. The parent sends SIGINT half a second later. `HANDLER` and `EXTRA` are filled in.
CHILD = """
import os, signal, sys, time, threading
import numpy as np
import movra

class Stop(Exception):
    pass

HANDLER

def features_of(batch):
    return movra.extract_features(batch)

# One long series read by many items: seconds of work, one array's memory.
series = np.random.default_rng(0).normal(size=1_000_000)
start = time.monotonic()
features_of([{"x": series}])
one = max(time.monotonic() - start, 1e-3)
threads = int(os.environ["MOVRA_NUM_THREADS"])
items = int(8.0 * threads / one) + 1          # about eight seconds
batch = [{"x": series} for _ in range(items)]
if FAILING:
    # A series whose median fails, in the second item: it fails at once, long before the signal,
    # and the piece of the batch it is in stops there, while the rest of the batch runs on. (A
    # failure in every fiftieth item would end the call within a second: every piece of the
    # batch stops at its first failure.)
    batch[1] = {"x": series, "bad": np.array([1.0, np.nan, 2.0])}
small = [{"a": np.arange(5.0), "b": np.array([2.0, -1.0])}]
expected_small = features_of(small)

EXTRA_START

refs = (sys.getrefcount(series), sys.getrefcount(batch[0]))
print("ready", flush=True)
start = time.monotonic()
try:
    features_of(batch)
    raised = None
except BaseException as e:
    raised = e
caught_at = time.monotonic()

EXTRA_JOIN

print("raised", type(raised).__name__, flush=True)
print("caught", caught_at, flush=True)
print("lasted", caught_at - start, flush=True)
assert (sys.getrefcount(series), sys.getrefcount(batch[0])) == refs, "references not released"
assert features_of(small) == expected_small
pid = os.fork()
if pid == 0:
    os._exit(0 if features_of(small) == expected_small else 3)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok", True, flush=True)
"""

# Python's own handler, installed explicitly: an interpreter that starts with SIGINT ignored (a
# background job of a shell, say) installs none.
DEFAULT_HANDLER = "signal.signal(signal.SIGINT, signal.default_int_handler)"
CUSTOM_HANDLER = """
def handler(signum, frame):
    raise Stop("asked to stop")
signal.signal(signal.SIGINT, handler)
"""

# Three more threads compute under PYTHON_GIL=0 while the main thread's call is interrupted;
# signals are handled on the main thread only, so their calls run to the end.
OTHER_THREADS_START = """
other_batch = [{"x": series[: 200_000]} for _ in range(20)]
other_expected = features_of(other_batch)
other_results = {}
def other(k):
    rounds = 0
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        assert features_of(other_batch) == other_expected
        rounds += 1
    other_results[k] = rounds
others = [threading.Thread(target=other, args=(k,)) for k in range(3)]
for t in others:
    t.start()
"""
OTHER_THREADS_JOIN = """
for t in others:
    t.join()
assert sorted(other_results) == [0, 1, 2] and all(other_results.values()), other_results
"""


def run_interrupted(handler: str, failing: bool = False, other_threads: bool = False, env=None):
    code = (
        CHILD.replace("HANDLER", handler)
        .replace("FAILING", str(failing))
        .replace("EXTRA_START", OTHER_THREADS_START if other_threads else "")
        .replace("EXTRA_JOIN", OTHER_THREADS_JOIN if other_threads else "")
    )
    return run_interrupted_child(
        code, dict(MOVRA_NUM_THREADS="2", PYTHONWARNINGS="ignore", **(env or {})))


@pytest.mark.parametrize(
    "handler, exception",
    [(DEFAULT_HANDLER, "KeyboardInterrupt"), (CUSTOM_HANDLER, "Stop")],
    ids=["ctrl-c", "custom-handler"],
)
def test_signal_ends_a_long_call(handler, exception):
    lines, delay, err = run_interrupted(handler)
    assert lines["raised"] == exception, err
    assert delay < 1.0, f"the exception came {delay:.2f} s after the signal"
    assert float(lines["lasted"]) < 4.0  # of about eight seconds
    assert "thread '<unnamed>'" not in err  # an interruption is not a failure: no report


def test_interruption_wins_over_a_failure_of_the_same_call():
    lines, delay, err = run_interrupted(DEFAULT_HANDLER, failing=True)
    assert lines["raised"] == "KeyboardInterrupt", err
    assert delay < 1.0
    # The failures that were raised before the signal have written their reports.
    assert "thread '<unnamed>'" in err


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_only_the_interrupted_call_stops_without_the_gil():
    lines, delay, err = run_interrupted(DEFAULT_HANDLER, other_threads=True, env={"PYTHON_GIL": "0"})
    assert lines["raised"] == "KeyboardInterrupt", err
    assert delay < 1.0
