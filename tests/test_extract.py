"""Whole calls of extract_features: shapes of results, threads, processes and references."""

import sys
import sysconfig

import numpy as np
import pytest

import movra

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
