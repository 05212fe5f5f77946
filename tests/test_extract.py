"""Whole calls of extract_features: shapes of results, threads, processes and references."""

import sys
import sysconfig

import numpy as np
import pytest

import movra

import feature_model
from conftest import EMPTY_MESSAGE

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Makes a batch of `items` dicts of very different sizes, named so that a wrong placement shows.
MAKE_BATCH = """
import numpy as np
def make_batch(items, seed=0):
    rng = np.random.default_rng(seed)
    batch = []
    for i in range(items):
        width = 300 if i % 97 == 0 else int(rng.integers(0, 6))
        batch.append({f"item{i}-series{s}": rng.normal(size=int(rng.integers(1, 400)))
                      for s in range(width)})
    return batch

def check(batch, result):
    assert isinstance(result, list) and len(result) == len(batch)
    for item, features in zip(batch, result):
        assert type(features) is dict and set(features) == set(item)
        for name, series in item.items():
            assert features[name]["length"] == float(len(series))
"""


def test_first_example():
    assert movra.extract_features([{"a": np.array([1.0, 2.0, 3.0, 4.0])}])[0]["a"]["length"] == 4.0


@pytest.mark.parametrize(
    "env",
    [
        {"MOVRA_NUM_THREADS": "1"},
        {"MOVRA_NUM_THREADS": "2"},
        {"MOVRA_NUM_THREADS": "+16"},
        {"MOVRA_NUM_THREADS": "0"},
        {"MOVRA_NUM_THREADS": "many", "OMP_NUM_THREADS": "3"},
    ],
    ids=lambda env: ",".join(f"{k}={v}" for k, v in env.items()),
)
def test_large_batches_in_order_for_any_pool_size(python, env):
    result = python(
        MAKE_BATCH
        + """
import movra
for items in (1, 2, 3000):
    batch = make_batch(items, seed=items)
    check(batch, movra.extract_features(batch))
print("ok")
""",
        env=env,
    )
    assert result.stdout.strip() == "ok", result.stderr


def test_results_are_fresh_objects_each_call():
    batch = [{"a": np.arange(5.0)}, {"a": np.arange(5.0)}]
    first, second = movra.extract_features(batch), movra.extract_features(batch)
    assert first == second
    assert first is not second and first[0] is not first[1]
    assert first[0]["a"] is not second[0]["a"]


# Series names that take each way of making a key: ASCII of one character, short and longer than
# any feature name, and text that is not ASCII, of one character and of several.
KEY_NAMES = ["a", "s0", "sensor_temperature_window_0042", "é", "\U0001f321", "température",
             "\u6e29\u5ea6\U0001f321"]


@pytest.mark.parametrize("name", KEY_NAMES)
def test_every_key_is_a_new_plain_str_and_every_value_a_new_float(name):
    series = np.array([1.0, -2.0, 3.5])
    batch = [{name: series, "other": series}]
    first, second = movra.extract_features(batch), movra.extract_features(batch)
    input_key = next(iter(batch[0]))
    is_interned = getattr(sys, "_is_interned", None)  # 3.13 and later
    expected = {n: f(list(series)) for n, f in feature_model.FEATURES.items()}
    expected["length"] = float(len(series))
    keys = []
    for result in (first, second):
        assert type(result) is list and type(result[0]) is dict
        (key,) = [k for k in result[0] if k == name]
        assert type(key) is str and key == name and key is not input_key
        features = result[0][key]
        assert type(features) is dict and features == expected
        keys.append(key)
        for feature_name, value in features.items():
            assert type(feature_name) is str and type(value) is float
            if is_interned is not None:
                assert not is_interned(feature_name) and not is_interned(key)
    assert keys[0] is not keys[1]
    one, two = first[0][name], second[0][name]
    other = first[0]["other"]
    for feature_name in one:
        # Neither the name nor the value is shared between calls or between series.
        (a,) = [k for k in one if k == feature_name]
        (b,) = [k for k in two if k == feature_name]
        (c,) = [k for k in other if k == feature_name]
        assert a is not b and a is not c
        assert one[a] is not two[b] and one[a] is not other[c]


def test_reference_counts_are_restored_after_good_calls():
    shared = np.arange(10.0)
    own = np.ones(3)
    batch = [{"x": shared, "y": own}, {"x": shared}, {}]
    before = [sys.getrefcount(shared), sys.getrefcount(own)]
    for _ in range(3):
        movra.extract_features(batch)
    assert [sys.getrefcount(shared), sys.getrefcount(own)] == before


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_eight_threads_at_once_without_the_gil(python):
    result = python(
        MAKE_BATCH
        + """
import sys, threading
import movra
assert not sys._is_gil_enabled()
batch = make_batch(300)
reference = movra.extract_features(batch)
check(batch, reference)
barrier = threading.Barrier(8)
failures = []
def worker():
    barrier.wait()
    for _ in range(20):
        if movra.extract_features(batch) != reference:
            failures.append("different result")
threads = [threading.Thread(target=worker) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert not failures, failures
print("ok")
""",
        env={"PYTHON_GIL": "0"},
    )
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize("child_exit", ["os._exit(code)", "sys.exit(code)"])
def test_forked_child_computes_and_exits(python, child_exit):
    result = python(
        MAKE_BATCH
        + f"""
import os, sys, warnings
import movra
warnings.simplefilter("ignore", DeprecationWarning)  # fork with worker threads running
batch = make_batch(200)
check(batch, movra.extract_features(batch))  # the pool is running now
pid = os.fork()
if pid == 0:
    code = 1
    try:
        check(batch, movra.extract_features(batch))
        code = 0
    finally:
        {child_exit}
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
check(batch, movra.extract_features(batch))  # and the parent's pool still works
print("ok")
""",
        timeout=60,
    )
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize("offset", [1, 4, 7])
def test_misaligned_array_gives_the_aligned_results(offset):
    values = np.random.default_rng(offset).normal(size=1001)
    buffer = bytearray(values.nbytes + offset)
    buffer[offset:] = values.tobytes()
    misaligned = np.frombuffer(buffer, dtype=np.float64, offset=offset)
    assert not misaligned.flags.aligned and misaligned.flags.c_contiguous
    [got] = movra.extract_features([{"v": misaligned}])
    [expected] = movra.extract_features([{"v": values}])
    assert got == expected


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_many_threads_with_mixed_failing_and_interrupted_calls_without_the_gil(python):
    """Sixteen threads make good, failing and refused calls of every size while the main thread's
    long calls are interrupted again and again: every result is bit for bit the one a single
    thread got, every failure the expected one, and every input reference is given back."""
    result = python(
        MAKE_BATCH
        + f"""
import os, queue, random, signal, sys, threading, time
import numpy as np
import movra
assert not sys._is_gil_enabled()
handled = []
def on_sigint(signum, frame):
    handled.append(signum)
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)

# Names and value bits in an order of their own, as immutable bytes: comparing them takes no lock
# that the threads would contend for.
def bits(result):
    names = [(name, sorted(item[name])) for item in result for name in sorted(item)]
    values = [item[name][f] for item in result for name in sorted(item) for f in sorted(item[name])]
    return repr(names).encode(), np.array(values, dtype=np.float64).tobytes()

good = [make_batch(items, seed=items) for items in (1, 2, 40, 120)]
failing = make_batch(40, seed=7)
failing[7] = {{"empty": np.array([])}}
refused = make_batch(40, seed=8)
refused[5] = {{"ints": np.arange(4)}}
rng = np.random.default_rng(3)
long_batch = [{{"x": rng.normal(size=50_000)}} for _ in range(3000)]
batches = good + [failing, refused, long_batch]
arrays = [a for batch in batches for item in batch for a in item.values()]
refs = [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(item) for b in batches for item in b]
reference = [bits(movra.extract_features(b)) for b in good]

stop = threading.Event()
barrier = threading.Barrier(17)
problems = []
def caller(k):
    chooser = random.Random(k)
    barrier.wait()
    rounds = 0
    while not stop.is_set() or rounds < 20:
        rounds += 1
        kind = chooser.randrange(6)
        try:
            if kind < 4:
                if bits(movra.extract_features(good[kind])) != reference[kind]:
                    problems.append(("different result", kind))
            else:
                movra.extract_features(failing if kind == 4 else refused)
                problems.append(("no failure", kind))
        except BaseException as error:  # PanicError derives from BaseException only
            expected = {{4: ("PanicError", {EMPTY_MESSAGE!r}),
                        5: ("TypeError", "argument 'data': 'ndarray' object cannot be cast as "
                                         "'ndarray'")}}.get(kind)
            if (type(error).__name__, str(error)) != expected:
                problems.append((kind, type(error).__name__, str(error)))
    finished.append(k)
finished = []
threads = [threading.Thread(target=caller, args=(k,)) for k in range(16)]
for t in threads:
    t.start()
# One signal a round, from a thread started before the rounds: a thread started in a round could
# send it while the main thread is still inside Thread.start(), before the round's `try`. The
# handler runs on the main thread whenever that thread next looks, which may be after the call
# has ended: each round waits for it, so that no signal reaches the next round. Should anything
# escape all the same, the callers are stopped and the test fails instead of waiting for them.
requests = queue.SimpleQueue()
def send():
    while (delay := requests.get()) is not None:
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)
sender = threading.Thread(target=send)
sender.start()
barrier.wait()
interrupted = 0
try:
    for round in range(8):
        try:
            requests.put(0.02 + 0.03 * round)
            try:
                movra.extract_features(long_batch)
            except KeyboardInterrupt:
                interrupted += 1
            while len(handled) <= round:
                time.sleep(0.01)  # the call ended before the signal: it arrives here
        except KeyboardInterrupt:
            pass
finally:
    requests.put(None)
    stop.set()
sender.join()
for t in threads:
    t.join()
assert not problems, problems[:5]
assert sorted(finished) == list(range(16)), finished
assert len(handled) == 8 and interrupted >= 2, (handled, interrupted)
assert [sys.getrefcount(a) for a in arrays] + [
    sys.getrefcount(item) for b in batches for item in b] == refs, "references not given back"
print("ok")
""",
        env={"PYTHON_GIL": "0", "MOVRA_NUM_THREADS": "4"},
        timeout=300,
    )
    assert result.stdout.strip() == "ok", result.stderr[-3000:]
