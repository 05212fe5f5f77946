"""The worker pool under a hostile deployment: threads the system refuses."""

import os
import pathlib
import shutil
import subprocess

import pytest

TESTS = pathlib.Path(__file__).parent
REFUSE_THREADS_SOURCE = TESTS.parent / "core" / "tests" / "refuse_threads.cpp"

# Computes a small batch in the child and compares every value with the model, bit for bit.
CHECK_BATCH = f"""
import sys
sys.path.insert(0, {str(TESTS)!r})
import numpy as np
import numpy.random  # imported lazily otherwise, which a child that changes its user cannot do
import movra
import feature_model as model
from conftest import same_float

def check_batch(items=40):
    rng = np.random.default_rng(1)
    batch = [{{f"s{{s}}": rng.normal(size=int(rng.integers(1, 60))) for s in range(i % 4)}}
             for i in range(items)]
    result = movra.extract_features(batch)
    assert len(result) == len(batch)
    for item, features in zip(batch, result):
        assert set(features) == set(item)
        for name, array in item.items():
            series = array.tolist()
            for feature, compute in model.FEATURES.items():
                assert same_float(features[name][feature], compute(series)), (name, feature)
"""

REFUSED_MESSAGE = (
    "The global thread pool has not been initialized.: "
    "pthread_create failed: Resource temporarily unavailable"
)


@pytest.fixture(scope="module")
def refuse_threads(tmp_path_factory) -> pathlib.Path:
    """The preload library whose pthread_create fails with EAGAIN after a given number of threads
    (the same source that CTest builds for the C++ tests)."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the preload library")
    library = tmp_path_factory.mktemp("preload") / "librefuse_threads.so"
    subprocess.run(
        [compiler, "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(library),
         str(REFUSE_THREADS_SOURCE), "-ldl"],
        check=True,
    )
    return library


def preloaded(library: pathlib.Path, allowed: int) -> dict:
    # NumPy's BLAS would start threads of its own at import: one thread means none.
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), str(library)] if p)
    return {"LD_PRELOAD": preload, "MOVRA_TEST_THREADS_ALLOWED": str(allowed),
            "MOVRA_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
            "PYTHONWARNINGS": "ignore"}


@pytest.mark.parametrize("allowed", [0, 1, 2, 5])
def test_refused_threads(python, refuse_threads, allowed):
    result = python(
        CHECK_BATCH
        + f"""
allowed = {allowed}
for attempt in range(3):
    if allowed:
        check_batch()
        continue
    try:
        movra.extract_features([{{"a": np.ones(3)}}])
    except BaseException as e:
        assert type(e).__name__ == "PanicError", repr(e)
        assert e.args == ({REFUSED_MESSAGE!r},), e.args
    else:
        raise AssertionError("no failure")
print("ok")
""",
        env=preloaded(refuse_threads, allowed),
        timeout=60,
    )
    assert result.stdout.strip() == "ok", result.stderr
    if allowed:
        # One line, once, and the calls computed with the threads that did start.
        assert result.stderr == (
            "movra: the system refused a worker thread (pthread_create failed: Resource "
            f"temporarily unavailable); the pool runs with {allowed} of the 8 threads asked for\n"
        )
    else:
        # A failure report per call, never a retry (the preload library would let none start).
        assert result.stderr.count(REFUSED_MESSAGE) == 3


def test_thread_count_above_the_process_limit(python):
    """65535 threads asked for under a process limit of a few: the pool runs with what it got.
    The limit binds only a user without the right to exceed it, so a root child first takes a
    user id that nothing else on the machine runs as, and its own threads are then all it has."""
    result = python(
        CHECK_BATCH
        + """
import os, resource
threads_now = len(os.listdir("/proc/self/task"))
if os.geteuid() == 0:
    spare = 6
    resource.setrlimit(resource.RLIMIT_NPROC, (threads_now + spare, threads_now + spare))
    # A user id of its own for each run: copies of this test running side by side (the
    # interpreter matrix runs several) would otherwise count against each other's limit.
    import random
    user = random.SystemRandom().randrange(1 << 20, 1 << 30)
    os.setgid(user)
    os.setuid(user)
    expected = spare
else:
    # Every thread of this user counts, so the exact share is not known here; the margin keeps
    # it above zero while other processes of the user come and go.
    spare = 32
    used = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == os.getuid():
                used += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    soft = used + spare if hard == resource.RLIM_INFINITY else min(used + spare, hard)
    resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
    expected = None
check_batch()
check_batch()
print("ok", expected)
""",
        env={"MOVRA_NUM_THREADS": "65535", "OPENBLAS_NUM_THREADS": "1", "PYTHONWARNINGS": "ignore"},
        timeout=60,
    )
    assert result.stdout.startswith("ok"), result.stderr
    expected = result.stdout.split()[1]
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("movra: the system refused a worker thread (pthread_create failed: "
                               "Resource temporarily unavailable); the pool runs with ")
    assert lines[0].endswith(" of the 65535 threads asked for")
    if expected != "None":
        assert f" runs with {expected} of " in lines[0]
