"""Calls beside process events and other callers: interpreter exit while a daemon thread is in a
call, a call started beside a long one and its Ctrl-C, a first call from a thread with a narrowed
processor set, and a fork made by a signal handler during a call. Each case runs in a fresh
interpreter with a timeout, since on failure it crashes or hangs."""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

QUIET = "import warnings; warnings.simplefilter('ignore')\n"

# A daemon thread is inside extract_features, in the sequence's __getitem__, which gives up the
# thread state (a sleep) while the interpreter finalizes; a __del__ run at finalization keeps it
# going long enough for the thread to come back then.
EXIT_DURING_CALL = QUIET + """
import threading, time
import numpy as np
import movra

class Seq:
    def __len__(s): return 2
    def __getitem__(s, i):
        if i >= 2: raise IndexError
        if i == 1: time.sleep(1.0)
        return {"a": np.arange(3.0)}

threading.Thread(target=lambda: movra.extract_features(Seq()), daemon=True).start()
time.sleep(0.1)

class SlowExit:
    def __del__(s, sleep=time.sleep): sleep(2)

keep = SlowExit()
"""

# A small call alone (the best of a few), then (PART "time") one beside a long call of another
# thread, or (PART "interrupt") a call of a few seconds beside it, interrupted 0.05 s in. The long
# call is still running at the end: the process leaves with os._exit.
CALL_BESIDE_A_LONG_ONE = QUIET + """
import json, os, signal, sys, threading, time
import numpy as np
import movra

rng = np.random.default_rng(0)
item = {f"k{j}": rng.normal(size=20_000) for j in range(8)}
small = [item] * 20

def seconds(batch):
    start = time.monotonic()
    movra.extract_features(batch)
    return time.monotonic() - start

alone = min(seconds(small) for _ in range(5))
per_item = max(seconds([item] * 100) / 100, 1e-5)
started = threading.Event()
def long_call():
    started.set()
    movra.extract_features([item] * int(60 / per_item))   # about a minute
threading.Thread(target=long_call, daemon=True).start()
started.wait()
time.sleep(0.5)
figures = {"alone": alone}
if PART == "time":
    figures["beside"] = seconds(small)
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []
    calling = threading.Event()
    def interrupt():
        calling.wait()
        time.sleep(0.05)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    interrupted_call = [item] * int(5 / per_item)             # a few seconds alone
    threading.Thread(target=interrupt).start()
    try:
        calling.set()
        movra.extract_features(interrupted_call)
        time.sleep(5)  # the signal may come after the call, never later than this
    except KeyboardInterrupt:
        figures["interrupt_delay"] = time.monotonic() - sent[0]
print(json.dumps(figures), flush=True)
os._exit(0)
"""

# The first call comes from a thread that narrowed its own processor set to one processor (with
# NARROW_CALLER); the main thread's set (the process's) is all processors but that one (with
# NARROW_MAIN), or all of them. Reports the main thread's set and that of every thread the call
# started.
FIRST_CALL_FROM_A_NARROWED_THREAD = QUIET + """
import json, os, threading, time
import numpy as np
import movra

def tasks():
    return set(os.listdir("/proc/self/task"))

def allowed(tid):
    with open(f"/proc/self/task/{tid}/status") as status:
        for line in status:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()

cpus = sorted(os.sched_getaffinity(0))
if NARROW_MAIN:
    os.sched_setaffinity(0, cpus[:-1])

caller_tid = []
def first_call():
    caller_tid.append(threading.get_native_id())
    if NARROW_CALLER:
        os.sched_setaffinity(0, {cpus[-1]})
    movra.extract_features([{"a": np.ones(10_000), "b": np.ones(10_000)}] * 8)

before = tasks()
caller = threading.Thread(target=first_call)
caller.start()
caller.join()
# The caller's own task may linger for a moment after the join, and a task that ends while the
# directory is read can make the reading skip another: wait until it has gone.
deadline = time.monotonic() + 10
while str(caller_tid[0]) in tasks() and time.monotonic() < deadline:
    time.sleep(0.01)
workers = sorted(tasks() - before - {str(caller_tid[0])})
print(json.dumps({"main": allowed(os.getpid()), "main_count": len(os.sched_getaffinity(0)),
                  "workers": [allowed(tid) for tid in workers]}))
"""

# A signal handler forks during a long call, LONG_CALL, over what SETUP makes. The child sends what
# it writes to standard error from then on to a file, returns from the handler into the call, and
# reports how the call ended, how soon, what it wrote to standard error, and the items MORE_REPORT
# adds (whether the references the call held were released, whether a later call computes); the
# parent's handler waits for that report (at most ten seconds) and ends the parent's call.
FORK_IN_A_HANDLER_DURING = QUIET + """
import json, os, select, signal, sys, tempfile, time
import numpy as np
SETUP

class Done(Exception):
    pass

state = {}
def handler(signum, frame):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        state["stderr"] = tempfile.TemporaryFile()
        os.dup2(state["stderr"].fileno(), 2)
        state["report"] = write_end
        state["forked_at"] = time.monotonic()
        return
    os.close(write_end)
    ready = select.select([read_end], [], [], 10)[0]
    report = os.read(read_end, 65536).decode() if ready else ""
    if not ready:
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise Done(report)

def written_to_stderr():
    state["stderr"].seek(0)
    return state["stderr"].read().decode()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    LONG_CALL
    outcome = "returned"
except BaseException as error:
    outcome = error
if "report" in state:  # the child
    report = {
        "error": type(outcome).__name__, "message": str(outcome),
        "after": time.monotonic() - state["forked_at"], "stderr": written_to_stderr(),
        MORE_REPORT
    }
    os.write(state["report"], json.dumps(report).encode())
    os._exit(0)
assert isinstance(outcome, Done), repr(outcome)
print(outcome.args[0] or "no report from the child", flush=True)
"""


def fork_in_a_handler_during(setup: str, long_call: str, more_report: str) -> str:
    return (FORK_IN_A_HANDLER_DURING.replace("SETUP", setup).replace("LONG_CALL", long_call)
            .replace("MORE_REPORT", more_report))


FORK_IN_A_HANDLER = fork_in_a_handler_during(
    setup="""
import movra

series = np.random.default_rng(0).normal(size=1_000_000)
batch = [{"x": series, "y": series[:1000]} for _ in range(2000)]   # many seconds
small = [{"a": np.arange(5.0)}, {"a": np.array([2.0, -1.0]), "b": np.ones(3)}]
expected_small = movra.extract_features(small)
refs = (sys.getrefcount(series), sys.getrefcount(batch[0]))
""",
    long_call="movra.extract_features(batch)",
    more_report="""
        "refs_restored": (sys.getrefcount(series), sys.getrefcount(batch[0])) == refs,
        "later_call": movra.extract_features(small) == expected_small,
""")


def run(code: str, env: dict, timeout: float) -> subprocess.CompletedProcess:
    full_env = dict(os.environ, PYTHONWARNINGS="ignore", OPENBLAS_NUM_THREADS="1", **env)
    for name in ("MOVRA_NUM_THREADS", "OMP_NUM_THREADS"):
        if name not in env:
            full_env.pop(name, None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=timeout)


def cpu_list(text: str) -> set[int]:
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def check_exit_during_call(gil: dict):
    if gil and not FREE_THREADED:
        pytest.skip("needs a free-threaded interpreter")
    for attempt in range(3):
        result = run(EXIT_DURING_CALL, gil, timeout=30)
        assert result.returncode == 0, (attempt, result.returncode, result.stderr[-2000:])


def check_call_beside_a_long_one(part: str, gil: dict):
    if not FREE_THREADED:
        pytest.skip("two calls at once need a free-threaded interpreter")
    code = CALL_BESIDE_A_LONG_ONE.replace("PART", repr(part))
    result = run(code, dict(gil, MOVRA_NUM_THREADS="2"), timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    figures = json.loads(result.stdout)
    if part == "time":
        assert figures["beside"] < 10 * figures["alone"] + 0.05, figures
    else:
        assert figures.get("interrupt_delay", 99.0) < 1.0, figures


def check_small_call_beside_a_long_one(gil: dict):
    check_call_beside_a_long_one("time", gil)


def check_ctrl_c_beside_a_long_one(gil: dict):
    check_call_beside_a_long_one("interrupt", gil)


def check_first_call_from_a_narrowed_thread(setting: dict):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors")
    def started(narrow_caller: bool) -> dict:
        code = FIRST_CALL_FROM_A_NARROWED_THREAD.replace("NARROW_MAIN", str(not setting))
        result = run(code.replace("NARROW_CALLER", str(narrow_caller)), setting, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        return json.loads(result.stdout)

    figures = started(narrow_caller=True)
    # The size a caller on the process's own set gets (a cgroup CPU quota may lower it).
    expected_count = len(started(narrow_caller=False)["workers"])
    if setting:
        assert expected_count == int(setting["MOVRA_NUM_THREADS"])
    else:
        assert 1 <= expected_count <= figures["main_count"]
    assert len(figures["workers"]) == expected_count, figures
    assert all(cpu_list(w) == cpu_list(figures["main"]) for w in figures["workers"]), figures


def check_fork_in_a_handler(gil: dict):
    result = run(FORK_IN_A_HANDLER, dict(gil, MOVRA_NUM_THREADS="2"), timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    report = json.loads(result.stdout)
    assert report["error"] == "PanicError", report
    assert "does not cross a fork made during a call" in report["message"], report
    assert report["after"] < 1.0, report
    assert report["refs_restored"] and report["later_call"], report
    assert "does not cross a fork made during a call" in report["stderr"], report  # the report


@pytest.mark.parametrize(
    "check, env",
    [
        (check_exit_during_call, {}),
        (check_exit_during_call, {"PYTHON_GIL": "0"}),
        (check_small_call_beside_a_long_one, {"PYTHON_GIL": "0"}),
        (check_ctrl_c_beside_a_long_one, {"PYTHON_GIL": "0"}),
        (check_first_call_from_a_narrowed_thread, {}),
        (check_first_call_from_a_narrowed_thread, {"MOVRA_NUM_THREADS": "4"}),
        (check_fork_in_a_handler, {}),
    ],
    ids=["exit-during-call", "exit-during-call-nogil", "small-call-beside-a-long-one",
         "ctrl-c-beside-a-long-one",
         "narrowed-first-caller", "narrowed-first-caller-setting", "fork-in-a-handler"],
)
def test_process_event_around_a_call(check, env):
    check(env)
