"""The frame companion's native passes against another thread writing their input while they run,
and against memory that cannot be had: no read or write outside a buffer (under AddressSanitizer,
no report), at worst a wrong result from the rows the input held or a clear error, and
MemoryError instead of an abort, with the process usable afterwards. Each case runs in a fresh
interpreter with a timeout, since on failure it crashes, aborts or hangs."""

import os

import pytest

from conftest import run_python

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Another thread writes `writes` into `array[-1]`, one after the other, for as long as the calls of
# the case run, and `check` checks the outcome of each against the rows the array held.
CONCURRENT_WRITE = """
import sys, threading, time
import numpy as np
from movra_frames import _native

CASE = sys.argv[1]
ROWS = 1 << 20
rng = np.random.default_rng(0)
# With a GIL, the writer holds it whenever this thread is back from a call: hand it over often.
sys.setswitchinterval(1e-5)

def held(values, written):  # every number the array holds at some time, in order
    return np.unique(np.concatenate([values, np.array(written, dtype=values.dtype)]))

def within(found, allowed):  # every element of `found` one of `allowed` (in order)
    at = np.minimum(np.searchsorted(allowed, found), len(allowed) - 1)
    return bool(np.all(allowed[at] == found))

def check_dense(found, ids, allowed):
    if found is None:  # the span was too wide when it was read: another way of factorizing
        return False
    codes, groups, uniques = found
    assert len(uniques) == groups and codes.max() < groups, (groups, codes.max())
    assert np.all(np.diff(uniques) > 0)
    assert within(uniques, allowed)
    # Rows that nobody wrote keep their own ids.
    assert np.array_equal(uniques[codes[:-1]], ids[:-1])
    return True

def check_runs(found, ids, allowed):
    if found is None:  # found falling, or other runs the second time: grouped another way
        return False
    offsets, run_ids = found
    assert offsets[0] == 0 and offsets[-1] == len(ids), (offsets[0], offsets[-1])
    assert np.all(np.diff(offsets) > 0) and len(run_ids) == len(offsets) - 1
    assert np.all(np.diff(run_ids) > 0)
    assert within(run_ids, allowed)
    # Every run but the last holds the rows of its id.
    starts = offsets[:-2]
    assert np.array_equal(ids[starts], run_ids[:-1])
    return True

def check_grouped(found, codes, groups):
    if isinstance(found, Exception):
        message = str(found)
        out_of_range = f"codes[{ROWS - 1}] is not below groups"
        assert (isinstance(found, ValueError) and message == out_of_range
                or isinstance(found, RuntimeError) and message.startswith("codes changed")), found
        return False
    grouped, offsets, firsts = found
    assert offsets[0] == 0 and offsets[-1] == ROWS and np.all(np.diff(offsets) >= 0)
    # The values are the row numbers: every row once, each in the group of its code.
    assert np.all(np.bincount(grouped.astype(np.int64), minlength=ROWS) == 1)
    group_of = np.repeat(np.arange(groups), np.diff(offsets))
    rows = grouped.astype(np.int64)
    kept = rows != ROWS - 1
    assert np.array_equal(group_of[kept], codes[rows[kept]])
    return True

# The ids as one array, or (cases "..., chunks") as two chunks over it, cut inside a task of rows.
def ids_of(array):
    return [array[:ROWS // 3], array[ROWS // 3:]] if CASE.endswith(", chunks") else array

if CASE.startswith("dense codes"):
    array = rng.permutation(ROWS).astype(np.int64)
    writes = [2**40, 5]
    original = array.copy()
    call = lambda: _native.dense_codes(ids_of(array))
    allowed = held(original, writes)
    check = lambda found: check_dense(found, original, allowed)
elif CASE.startswith("id runs"):
    array = np.repeat(np.arange(ROWS // 4, dtype=np.int64), 4)
    last = int(array[-1])
    writes = [last + 1, last]  # a run that starts at the last row, then none
    original = array.copy()
    call = lambda: _native.id_runs(ids_of(array))
    allowed = held(original, writes)
    check = lambda found: check_runs(found, original, allowed)
elif CASE.startswith("group codes"):
    groups = 1_000 if CASE.endswith("few groups") else 100_000
    array = rng.integers(0, groups, ROWS)
    writes = [2**31 + 7, 5]
    original = array.copy()
    values = np.arange(ROWS, dtype=np.float64)
    def call():
        try:
            return _native.group_codes(array, groups, values)
        except (ValueError, RuntimeError) as error:
            return error
    check = lambda found: check_grouped(found, original, groups)
elif CASE == "windows, some groups aside":
    # Groups of 4 keys, rising but every seventh, which falls: the windows of the others read the
    # keys (and values) in place, while the last key flips between falling and rising.
    offsets = np.arange(0, ROWS + 1, 4)
    array = np.arange(ROWS, dtype=np.int64)
    array.reshape(-1, 4)[::7] = array.reshape(-1, 4)[::7, ::-1]
    writes = [-2**62, 2**62]
    values = np.arange(ROWS, dtype=np.float64)
    def call():
        side_values, side_offsets, groups, side_keys = _native.sort_aside(
            values, array, offsets, with_keys=True)
        starts, ends, window_offsets, _ = _native.time_windows(
            array, offsets, period=3, aside=(side_keys, side_offsets, groups))
        table = _native.extract_ranges(values, starts, ends, features=[5], aside=(
            side_values, window_offsets[groups], window_offsets[groups + 1]))
        counted = _native.count_window_features(
            values, offsets, size=3, features=[5], aside=(side_values, side_offsets, groups),
            keys=array, side_keys=side_keys)
        return table, counted[0]
    def check(found):
        table, counted = found
        # Each window within its group of 4, not empty; every count window of 3 values.
        assert np.all((table[:, 0] >= 1) & (table[:, 0] <= 4)) and np.all(counted[:, 0] == 3)
        return True
elif CASE.startswith(("arrow", "wide")):
    # Ids over the values' two chunks, cut inside an id, while the writer changes the last value
    # (and sort key: NaN, a missing one, then one below the last id's others). Sorted ids: the id
    # across the cut is copied aside, the others read in the chunks where they lie; "wide": two
    # value columns over the same chunks, read so (sorted ids) or gathered from them (shuffled).
    import pyarrow as pa
    import movra_frames
    array = np.arange(ROWS, dtype=np.float64)
    writes = [np.nan, -1.5]
    cut = ROWS // 3 + 1
    chunks = pa.chunked_array([pa.array(array[:cut]), pa.array(array[cut:])])
    assert np.shares_memory(chunks.chunk(1).to_numpy(), array), "pyarrow copied the values"
    ids = np.repeat(np.arange(ROWS // 4), 4)
    if CASE.startswith("wide"):
        if "shuffled" in CASE:
            ids = rng.permutation(ids)
        table = pa.table({"id": ids, "a": chunks, "b": chunks})
        call = lambda: movra_frames.extract_frame(table, id_column="id", value_column=["a", "b"],
                                                  features=["length"])
    else:
        table = pa.table({"id": ids, "value": chunks,
                          "time": chunks})  # with "sort keys": the same chunks as sort keys
        sort = "time" if "sort keys" in CASE else None
        call = lambda: movra_frames.extract_frame(table, id_column="id", value_column="value",
                                                  sort_column=sort,
                                                  features=["length", "sum_values"])
    def check(result):
        lengths = result.column("length").to_numpy()
        if CASE.startswith("wide"):
            assert len(lengths) == 2 * (ROWS // 4), len(lengths)
            assert np.all((lengths == 4) | (lengths == 3)) and lengths.sum() >= 2 * ROWS - 2
            return True
        assert result.column("id").to_pylist() == list(range(ROWS // 4))
        assert np.all(lengths[:-1] == 4) and lengths[-1] in (3, 4), lengths[-1]
        return True
else:
    import pandas as pd
    import movra_frames
    sorted_ids = CASE == "pandas, sorted ids"
    array = (np.repeat(np.arange(ROWS // 4), 4) if sorted_ids else rng.permutation(ROWS)).astype(
        np.int64)
    last = int(array[-1])
    writes = [last + 1, last] if sorted_ids else [2**40, 5]
    original = array.copy()
    allowed = held(original, writes)
    frame = pd.DataFrame({"id": array, "value": np.arange(ROWS, dtype=np.float64)}, copy=False)
    assert np.shares_memory(frame["id"].to_numpy(), array), "the frame copied the ids"
    call = lambda: movra_frames.extract_frame(frame, id_column="id", value_column="value")
    def check(result):
        assert within(result.index.to_numpy(), allowed)
        assert result["length"].sum() == ROWS
        return True

stop = threading.Event()
def write():
    while not stop.is_set():
        for value in writes:
            array[-1] = value
writer = threading.Thread(target=write)
writer.start()
try:
    # Half a second of calls, and on until three of them gave a result that was checked.
    calls = results = 0
    start = time.monotonic()
    def more():
        spent = time.monotonic() - start
        return calls < 5 or spent < 0.5 or results < 3 and spent < 20
    while more():
        results += check(call())
        calls += 1
finally:
    stop.set()
    writer.join()
assert results >= 3, (calls, results)
print("ok", calls, results)
"""

# Memory is limited to what the process holds plus 64 MiB, then a call that needs more must
# raise MemoryError, and a small call afterwards gives its result again. AddressSanitizer reserves
# terabytes of address space for its shadow and takes every later mapping from its own reserve,
# so there an address-space limit would refuse its own bookkeeping: its allocator is given a
# limit on the size of one allocation instead (max_allocation_size_mb, with
# allocator_may_return_null), which refuses the same calls and checks their unwinding.
EXHAUSTION = """
import mmap, resource, sys, time
import numpy as np
import movra_frames
from movra_frames import _native

CASE, UNDER_ASAN = sys.argv[1], sys.argv[2] == "asan"
small = (np.arange(6.0), np.array([0, 2, 6]))
expected = movra_frames.extract_buffer(*small).tobytes()
# The pool's threads are started by the first call; each takes its thread-local data as it
# starts, which the C library cannot refuse to a thread without ending the process. So they are
# given time to start before the limit.
time.sleep(0.5)

if CASE == "offsets copy":
    call = lambda: movra_frames.extract_buffer(np.zeros(0), np.broadcast_to(np.int64(0), (2**24,)))
elif CASE == "offsets past any size":
    # Eight bytes of input whose copy would take 16 GiB: refused, not an abort.
    call = lambda: movra_frames.extract_buffer(np.zeros(0), np.broadcast_to(np.int64(0), (2**31,)))
elif CASE == "dense codes":
    call = lambda: _native.dense_codes(np.broadcast_to(np.int64(0), (2**25,)))
elif CASE == "grouping":
    rows = 2**24
    call = lambda: _native.group_codes(np.broadcast_to(np.int64(0), (rows,)), 1,
                                       np.broadcast_to(np.float64(1.0), (rows,)))
elif CASE == "rows past any memory":
    # Sixteen bytes of input for 2^59 rows: refused at once, before a pass over them begins.
    rows = 2**59
    call = lambda: _native.group_codes(np.broadcast_to(np.int64(0), (rows,)), 1,
                                       np.broadcast_to(np.float64(1.0), (rows,)))
else:  # "nan-free copy": each of two long series copied without its NaNs, inside a pool task
    # Mapped rather than allocated, so that AddressSanitizer's limit on one allocation spares it.
    values = np.frombuffer(mmap.mmap(-1, 2**25 * 8), dtype=np.float64)
    values[::1000] = np.nan
    offsets = np.array([0, 2**24, 2**25])
    call = lambda: _native.extract(values, offsets, features=[0, 1], skipna=True)

if not UNDER_ASAN:
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (held + (64 << 20), resource.RLIM_INFINITY))
for _ in range(2):  # twice: the first refusal leaves nothing behind that the second trips on
    try:
        call()
    except MemoryError:
        pass
    else:
        raise AssertionError("no MemoryError")
assert movra_frames.extract_buffer(*small).tobytes() == expected
print("ok")
"""

WRITE_CASES = ["dense codes", "id runs", "dense codes, chunks", "id runs, chunks",
               "group codes, few groups", "group codes, many groups", "pandas, shuffled ids",
               "pandas, sorted ids", "windows, some groups aside",
               "arrow, sorted ids, values of two chunks",
               "arrow, sorted ids, values and sort keys of two chunks",
               "wide, sorted ids, values of two chunks", "wide, shuffled ids, values of two chunks"]
EXHAUSTION_CASES = ["offsets copy", "offsets past any size", "dense codes", "grouping",
                    "rows past any memory", "nan-free copy"]


@pytest.mark.parametrize("case", WRITE_CASES)
def test_a_concurrent_write_to_the_input_reads_and_writes_nothing_outside_a_buffer(case):
    if case.startswith(("pandas", "arrow", "wide")):
        pytest.importorskip("pandas" if case.startswith("pandas") else "pyarrow")
    result = run_python(CONCURRENT_WRITE.replace("sys.argv[1]", repr(case)), timeout=120)
    assert result.returncode == 0 and result.stdout.startswith("ok"), (
        result.returncode, result.stdout, result.stderr[-3000:])


@pytest.mark.parametrize("case", EXHAUSTION_CASES)
def test_memory_that_cannot_be_had_is_a_memory_error_and_the_process_goes_on(case):
    env = {"MOVRA_NUM_THREADS": "4"}
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + (
            ":allocator_may_return_null=1:max_allocation_size_mb=64")
    code = EXHAUSTION.replace("sys.argv[1]", repr(case)).replace(
        "sys.argv[2]", repr("asan" if UNDER_ASAN else "release"))
    result = run_python(code, env=env, timeout=120)
    assert result.returncode == 0 and result.stdout == "ok\n", (
        result.returncode, result.stdout, result.stderr[-3000:])
    assert "memory allocation" not in result.stderr
