"""movra_frames._native.extract: the features of the series of one flat buffer, bit for bit what
movra.extract_features gives, computed on the shared pool with the interpreter free meanwhile."""

import math
import pickle
import sysconfig

import numpy as np
import pytest

import feature_model as model
import movra
from conftest import from_bits, run_interrupted_child, run_python, same_float
from movra_frames import FEATURES, _native, extract_buffer
from test_features import CASES

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
MEDIAN = FEATURES.index("median")


def bits_equal(got: np.ndarray, want: np.ndarray) -> bool:
    """Equal bit for bit, any NaN equal to any NaN."""
    nan = np.isnan(got) & np.isnan(want)
    return got.shape == want.shape and bool(
        np.all(nan | (got.view(np.uint64) == want.view(np.uint64))))


def core_rows(values: np.ndarray, offsets) -> np.ndarray:
    """One extract_features call per series: the rows the native entry must give."""
    rows = []
    for a, b in zip(offsets[:-1], offsets[1:]):
        result = movra.extract_features([{"s": values[a:b].copy()}])[0]["s"]
        rows.append([result[name] for name in FEATURES])
    return np.array(rows, dtype=np.float64).reshape(len(rows), len(FEATURES))


def buffer_of(series: list) -> tuple[np.ndarray, np.ndarray]:
    offsets = np.cumsum([0] + [len(s) for s in series])
    values = np.array([x for s in series for x in s], dtype=np.float64)
    return values, offsets


SPECIALS = [math.nan, -0.0, 0.0, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
            1.7976931348623157e308, from_bits(0x7FF4000000000000)]


def random_series(rng, count: int, nan_free: bool) -> list:
    """Series of 1 to 2,000 values mixing normals with signed zeros, infinities, subnormals and
    NaNs; with `nan_free` NaNs only in series of one value."""
    series = []
    for _ in range(count):
        n = int(rng.integers(1, 2001))
        xs = rng.normal(scale=10.0 ** rng.integers(-5, 5), size=n)
        picks = rng.random(n) < 0.05
        xs[picks] = rng.choice(SPECIALS, size=int(picks.sum()))
        if nan_free and n > 1:
            xs[np.isnan(xs)] = -0.0
        series.append(xs.tolist())
    return series


# --- equal to the core ---------------------------------------------------------------------------

def test_model_tables_equal_the_core():
    series = [s for s, _ in CASES if not model.median_fails(s)]
    values, offsets = buffer_of(series)
    assert bits_equal(_native.extract(values, offsets), core_rows(values, offsets))


@pytest.mark.parametrize("seed", range(4))
def test_random_batches_equal_the_core(seed):
    rng = np.random.default_rng(seed)
    values, offsets = buffer_of(random_series(rng, 300, nan_free=True))
    want = core_rows(values, offsets)
    assert bits_equal(_native.extract(values, offsets), want)
    # Every offset dtype reads the same positions.
    for dtype in (np.int32, np.uint32, np.int64, np.uint64, ">i8"):
        assert bits_equal(_native.extract(values, offsets.astype(dtype)), want)


def test_series_without_median_match_the_model_on_the_other_features():
    """Without the median, series that the core refuses (NaN among several values, empty) are
    computed like any other, each feature as the model says."""
    series = [s for s, _ in CASES if model.median_fails(s)] + [[]]
    values, offsets = buffer_of(series)
    chosen = [i for i, name in enumerate(FEATURES) if name != "median"]
    table = _native.extract(values, offsets, features=chosen)
    for row, xs in zip(table, series):
        for got, i in zip(row, chosen):
            name = FEATURES[i]
            want = float(len(xs)) if name == "length" else model.FEATURES[name](xs)
            assert same_float(got, want), (name, xs)


@pytest.mark.parametrize("chosen", [
    (9, 2, 0, 5),
    tuple(range(9, -1, -1)),  # all ten, from the shared passes, in another order
    (8, 0, 9, 1, 7, 3, 6, 4, 5),  # all but the median, from the shared passes without it
])
def test_selection_gives_the_columns_asked_for_in_that_order(chosen):
    rng = np.random.default_rng(9)
    values, offsets = buffer_of(random_series(rng, 50, nan_free=True))
    full = _native.extract(values, offsets)
    assert bits_equal(_native.extract(values, offsets, features=chosen), full[:, chosen])
    assert _native.extract(values, offsets, features=()).shape == (50, 0)


def test_skipna_computes_over_the_values_that_are_not_nan():
    rng = np.random.default_rng(3)
    series = random_series(rng, 200, nan_free=False)
    series += [[math.nan, math.nan], [], [math.nan]]
    values, offsets = buffer_of(series)
    table = _native.extract(values, offsets, skipna=True)
    for row, xs in zip(table, series):
        kept = np.array([x for x in xs if not math.isnan(x)])
        if len(kept) == 0:
            assert row[FEATURES.index("length")] == 0.0
            assert np.isnan(np.delete(row, FEATURES.index("length"))).all()
        else:
            assert bits_equal(row[None, :], core_rows(kept, [0, len(kept)]))


# --- what has no median ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "series, message",
    [
        ([[1.0], [2.0, math.nan, 3.0], []],
         "cannot take the median of series 1 (values[1:4]): it holds a NaN among its 3 values "
         "(skipna=True leaves missing values out)"),
        ([[1.0, 2.0], [], [math.nan, 1.0]], "cannot take the median of series 1 (values[2:2]): it is empty"),
    ],
    ids=["nan", "empty"],
)
def test_the_first_series_without_median_is_a_value_error(series, message, capfd):
    values, offsets = buffer_of(series)
    with pytest.raises(ValueError) as caught:
        _native.extract(values, offsets)
    assert str(caught.value) == message
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is ValueError and str(copy) == message
    assert capfd.readouterr().err == ""  # no failure report


def test_the_first_failure_is_named_among_many_and_by_describe():
    values = np.ones(100_000)
    offsets = np.arange(0, 100_001, 10)
    values[[55_555, 99_990]] = math.nan
    with pytest.raises(ValueError, match=r"^cannot take the median of id 5555 / 'x': it holds"):
        _native.extract(values, offsets, describe=lambda i: f"id {i} / 'x'")
    table = _native.extract(values, offsets, features=[0, 1])
    assert np.isnan(table[5555, 1]) and table[5555, 0] == 1.0


# --- series aside ---------------------------------------------------------------------------------

@pytest.mark.parametrize("floating", [False, True], ids=["int64 keys", "float64 keys"])
def test_series_sorted_aside_give_the_rows_of_the_column_sorted_throughout(floating):
    """sort_aside lists the groups whose keys fall and sorts them into a buffer of their own (a
    group beyond a piece of the sort among them); extract over the column and that buffer equals
    extract over the column with every group sorted, row for row and bit for bit, and names the
    same first series whose median fails."""
    rng = np.random.default_rng(3)
    lengths = [3, 1, 0, 5, 70_000, 4, 2, 6]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    n = int(offsets[-1])
    keys = np.arange(n) // 2  # rising, with ties
    falling = [0, 4, 5, 7]
    for g in falling:
        a, b = offsets[g], offsets[g + 1]
        keys[a:b] = rng.integers(0, 3, size=b - a)  # ties: the values tell their order
        keys[b - 1] = -1
    keys = keys.astype(np.float64) if floating else keys
    values = rng.normal(size=n)
    sorted_values = values.copy()
    for a, b in zip(offsets[:-1], offsets[1:]):
        sorted_values[a:b] = values[a:b][np.argsort(keys[a:b], kind="stable")]
    assert _native.sort_aside(values, np.sort(keys), offsets) is None
    side, side_offsets, groups = _native.sort_aside(values, keys, offsets)
    assert groups.tolist() == falling
    assert side.tolist() == np.concatenate(
        [sorted_values[offsets[g]:offsets[g + 1]] for g in falling]).tolist()
    got = _native.extract(values, offsets, skipna=True, aside=(side, side_offsets, groups))
    assert bits_equal(got, _native.extract(sorted_values, offsets, skipna=True))
    # A NaN in series 0, aside, which fails before the empty series 2 of the column and is
    # named by its place aside.
    side[1] = math.nan
    with pytest.raises(ValueError, match=r"^cannot take the median of series 0 \(the aside "
                       r"values\[0:3\]\): it holds a NaN among its 3 values"):
        _native.extract(values, offsets, aside=(side, side_offsets, groups))


@pytest.mark.parametrize("sizes, across", [
    ([13, 0, 2, 5, 5], [2]),  # bounds inside a series, at their bounds, after an empty chunk
    ([1] * 25, [0, 2, 4, 5]),  # every series of two or more values across a bound
], ids=["chunks of several sizes", "chunks of one value"])
def test_series_of_several_chunks_are_read_where_they_lie(sizes, across):
    """The chunks of a column (views of one array) in place of the array: sort_aside sets aside
    the series across a bound (and, with keys, one array or chunks, those out of order too), and
    extract over the chunks and that buffer equals extract over the array, bit for bit."""
    offsets = np.array([0, 3, 3, 14, 15, 20, 25])
    values = np.random.default_rng(4).normal(size=25)
    values[[1, 13]] = -0.0, math.nan
    starts = np.cumsum([0, *sizes])
    chunks = [values[a:b] for a, b in zip(starts[:-1], starts[1:])]
    keys = np.arange(25.0)
    keys[[16, 18]] = keys[[18, 16]]  # series 4 out of order
    # The keys also as chunks of their own, cut inside series 4 (which falls) and series 5.
    for by in (None, keys, [keys[:17], keys[17:17], keys[17:22], keys[22:]]):
        side = _native.sort_aside(chunks, by, offsets)
        want_side = None if by is None else _native.sort_aside(values, keys, offsets)
        listed = sorted(set(across) | (set() if by is None else {4}))
        assert side[2].tolist() == listed
        for skipna in (True, False):
            features = [k for k in range(10) if skipna or k != 2]  # no median of a NaN
            got = _native.extract(chunks, offsets, features=features, skipna=skipna, aside=side)
            want = _native.extract(values, offsets, features=features, skipna=skipna,
                                   aside=want_side)
            assert bits_equal(got, want)


# --- bad input -----------------------------------------------------------------------------------

GOOD = np.arange(10.0)
BAD_INPUT = [
    ([1.0, 2.0], np.array([0, 2]), {}, TypeError, "values must be a NumPy array of float64, not list"),
    (GOOD.astype(np.float32), np.array([0, 2]), {}, TypeError,
     "values must hold float64, not float32 (convert with values.astype(numpy.float64))"),
    (GOOD.astype(">f8"), np.array([0, 2]), {}, TypeError,
     "values must hold float64, not >f8 (convert with values.astype(numpy.float64))"),
    (GOOD.reshape(2, 5), np.array([0, 2]), {}, TypeError,
     "values must be one-dimensional, not 2-dimensional"),
    (GOOD[::2], np.array([0, 2]), {}, TypeError,
     "values must be contiguous, not a strided view (numpy.ascontiguousarray copies it)"),
    (GOOD, [0, 2], {}, TypeError, "offsets must be a NumPy array of integers, not list"),
    (GOOD, np.array([0.0, 2.0]), {}, TypeError, "offsets must hold integers, not float64"),
    (GOOD, np.array([False, True]), {}, TypeError, "offsets must hold integers, not bool"),
    (GOOD, np.array([[0, 2]]), {}, ValueError, "offsets must be one-dimensional, not 2-dimensional"),
    (GOOD, np.array([], dtype=np.int64), {}, ValueError, "offsets must hold at least one position"),
    (GOOD, np.array([-1, 2]), {}, ValueError, "offsets must start at 0 or more, not -1"),
    (GOOD, np.array([0, 5, 4, 10]), {}, ValueError,
     "offsets must not fall, but offsets[1] = 5 > offsets[2] = 4"),
    (GOOD, np.array([0, 11], dtype=np.uint8), {}, ValueError,
     "offsets must end at most at len(values) = 10, not 11"),
    (GOOD, np.array([0, 2**64 - 1], dtype=np.uint64), {}, ValueError,
     "offsets must end at most at len(values) = 10, not 18446744073709551615"),
    (GOOD, np.array([0, 2]), {"features": [10]}, ValueError,
     "features holds 10, which is not an index into FEATURES (0 to 9)"),
    (GOOD, np.array([0, 2]), {"features": [1, 1]}, ValueError, "features holds 1 twice"),
    (GOOD, np.array([0, 2]), {"features": [True]}, TypeError,
     "features must be a sequence of ints, not of bool"),
    (GOOD, np.array([0, 2]), {"features": 3}, TypeError, "features must be a sequence of ints"),
    (GOOD, np.array([0, 2]), {"describe": "id"}, TypeError, "describe must be callable, not str"),
    # Series that lie in a second buffer: (values, offsets, series).
    (GOOD, np.array([0, 2, 4]), {"aside": [GOOD, np.array([0, 2]), np.array([1])]}, TypeError,
     "aside must be None or a tuple (values, offsets, series), not list"),
    (GOOD, np.array([0, 2, 4]), {"aside": (GOOD.astype(np.float32), np.array([0, 2]),
                                           np.array([1]))}, TypeError,
     "the aside values must hold float64, not float32 (convert with the aside "
     "values.astype(numpy.float64))"),
    (GOOD, np.array([0, 2, 4]), {"aside": (GOOD, np.array([0, 11]), np.array([1]))}, ValueError,
     "offsets must end at most at len(values) = 10, not 11"),
    (GOOD, np.array([0, 2, 4]), {"aside": (GOOD, np.array([0, 2, 3]), np.array([1]))}, ValueError,
     "aside holds 1 series but 3 offsets; it needs one offset more than series"),
    (GOOD, np.array([0, 2, 4]), {"aside": (GOOD, np.array([0, 1, 2]), np.array([1, 1]))},
     ValueError, "aside's series must rise and stay below the count of series (2), but "
     "series[1] is 1"),
    (GOOD, np.array([0, 2, 4]), {"aside": (GOOD, np.array([0, 2]), np.array([2]))}, ValueError,
     "aside's series must rise and stay below the count of series (2), but series[0] is 2"),
    # Values as the chunks of a column, one after another.
    ([], np.array([0]), {}, ValueError,
     "values must be a float64 array or a list of at least one"),
    ([GOOD, GOOD[:4].astype(np.float32)], np.array([0, 2]), {}, TypeError,
     "values[1] must hold float64, not float32 (convert with values[1].astype(numpy.float64))"),
    ([GOOD, GOOD[::2]], np.array([0, 2]), {}, TypeError,
     "values[1] must be contiguous, not a strided view (numpy.ascontiguousarray copies it)"),
    ([GOOD[:3], GOOD], np.array([0, 14]), {}, ValueError,
     "offsets must end at most at len(values) = 13, not 14"),
    ([GOOD[:3], GOOD[:0], GOOD], np.array([0, 2, 5, 13]), {}, ValueError,
     "series 1 (values[2:5]) crosses the end of values[0] at 3; list it in aside, or join the "
     "chunks (numpy.concatenate)"),
    ([GOOD[:3], GOOD[:4], GOOD[:6]], np.array([0, 2, 5, 13]),
     {"aside": (GOOD, np.array([0, 3]), np.array([1]))}, ValueError,
     "series 2 (values[5:13]) crosses the end of values[1] at 7; list it in aside, or join the "
     "chunks (numpy.concatenate)"),
]


@pytest.mark.parametrize("values, offsets, keywords, error, message", BAD_INPUT,
                         ids=[row[-1][:48] for row in BAD_INPUT])
def test_bad_input_is_refused_with_its_message(values, offsets, keywords, error, message):
    with pytest.raises(error) as caught:
        _native.extract(values, offsets, **keywords)
    assert type(caught.value) is error and str(caught.value) == message


# Long offsets are read in parts on the pool: the first fault of all is named, wherever the parts
# divide them.
LONG = 300_000


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64])
@pytest.mark.parametrize("falls", [[2], [65_536], [131_073, 65_537], [299_999, 200_000]])
def test_the_first_fall_of_long_offsets_is_named(dtype, falls):
    offsets = np.arange(LONG + 1, dtype=dtype)
    for at in falls:
        offsets[at] = at - 2
    first = min(falls)
    message = (f"offsets must not fall, but offsets[{first - 1}] = {first - 1} "
               f"> offsets[{first}] = {first - 2}")
    with pytest.raises(ValueError) as caught:
        _native.extract(np.zeros(LONG), offsets)
    assert str(caught.value) == message
    offsets[first] = first  # mended: the next fall is named
    if len(falls) > 1:
        second = rf"^offsets must not fall, but offsets\[{max(falls) - 1}\] "
        with pytest.raises(ValueError, match=second):
            _native.extract(np.zeros(LONG), offsets)


def test_long_offsets_that_start_below_0_or_end_past_the_values_are_refused():
    offsets = np.arange(LONG + 1)
    offsets[0], offsets[100_000] = -1, 0
    with pytest.raises(ValueError, match="^offsets must start at 0 or more, not -1$"):
        _native.extract(np.zeros(LONG), offsets)
    end = f"^offsets must end at most at len\\(values\\) = {LONG - 1}, not {LONG}$"
    with pytest.raises(ValueError, match=end):
        _native.extract(np.zeros(LONG - 1), np.arange(LONG + 1))
    rows = _native.extract(np.arange(float(LONG)), np.arange(LONG + 1), features=[1])
    assert np.array_equal(rows[:, 0], np.arange(float(LONG)))


def test_describe_must_give_a_str():
    with pytest.raises(TypeError, match="^describe must return a str, not int$"):
        _native.extract(np.array([]), np.array([0, 0]), describe=lambda i: i)


def test_extract_buffer_takes_sequences_and_skipna():
    values = np.array([1.0, math.nan, 3.0])
    assert extract_buffer(values, [0, 3], skipna=True)[0, FEATURES.index("length")] == 2.0
    with pytest.raises(ValueError, match="offsets must hold at least one position"):
        extract_buffer(values, [])


# --- threads, the interpreter and the arrays ---------------------------------------------------

# Long calls in little memory: zeros that are never written stay pages of the system's zero page,
# so 10^8 of them cost no memory but take about a second on one thread.
ZEROS = 100_000_000
SERIES = 100_000


def test_other_threads_run_and_the_arrays_cannot_be_resized_meanwhile():
    done = run_python(f"""
        import sys, threading, time
        import numpy as np
        from movra_frames import _native
        values = np.zeros({ZEROS})
        offsets = np.arange(0, {ZEROS} + 1, {SERIES})
        references = sys.getrefcount(values), sys.getrefcount(offsets)
        started = threading.Event()
        outcome = {{}}
        def call():
            started.set()
            outcome["rows"] = _native.extract(values, offsets)
        worker = threading.Thread(target=call)
        worker.start()
        started.wait()
        time.sleep(0.1)
        refusals = []
        for array in (values, offsets):
            try:
                array.resize(len(array) + 1)
            except ValueError as e:
                refusals.append(str(e))
        del array
        # This thread ran Python code while the call computed: the call let it.
        still_running = worker.is_alive()
        worker.join()
        assert still_running, "the call ended before the other thread could run"
        assert len(refusals) == 2 and all("referenced" in text for text in refusals), refusals
        assert outcome["rows"].shape == (len(offsets) - 1, 10)
        assert (sys.getrefcount(values), sys.getrefcount(offsets)) == references
        # Once the call has returned nothing else holds them: with their last names gone, each
        # resizes (NumPy on CPython 3.14 and later refuses while any name still refers to one).
        sizes = [len(values) + 1, len(offsets) + 1]
        arrays = [values, offsets]
        del values, offsets
        while arrays:
            arrays.pop(0).resize(sizes.pop(0))
    """, env={"MOVRA_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr


def test_calls_from_several_threads_at_once_give_their_own_results():
    rng = np.random.default_rng(11)
    buffers = [buffer_of(random_series(rng, 400, nan_free=True)) for _ in range(4)]
    expected = [_native.extract(*b) for b in buffers]
    results = {}

    def call(k):
        for _ in range(5):
            got = _native.extract(*buffers[k])
            results.setdefault(k, []).append(bits_equal(got, expected[k]))

    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as executor:
        list(executor.map(call, range(4)))
    assert sorted(results) == [0, 1, 2, 3] and all(all(r) for r in results.values())


@pytest.mark.parametrize("first", ["movra", "native"])
def test_one_pool_serves_both_modules(first):
    code = f"""
        import os, sys
        import numpy as np
        def threads():
            return len(os.listdir("/proc/self/task"))
        def use_movra():
            import movra
            movra.extract_features([{{"s": np.arange(100000.0)}}] * 8)
        def use_native():
            from movra_frames import _native
            _native.extract(np.arange(100000.0), np.arange(0, 100001, 1000))
        before = threads()
        steps = [use_movra, use_native] if "{first}" == "movra" else [use_native, use_movra]
        steps[0]()
        after_first = threads()
        steps[1]()
        after_both = threads()
        print(before, after_first, after_both)
    """
    done = run_python(code, env={"MOVRA_NUM_THREADS": "3", "PYTHONWARNINGS": "ignore"})
    assert done.returncode == 0, done.stderr
    before, after_first, after_both = map(int, done.stdout.split())
    assert after_first == before + 3 and after_both == after_first


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_the_gil_stays_off():
    done = run_python("""
        import sys
        import numpy as np
        import movra_frames
        from movra_frames import _native
        assert not sys._is_gil_enabled()
        movra_frames.extract_buffer(np.arange(1000.0), np.arange(0, 1001, 10))
        _native.extract(np.arange(10.0), np.array([0, 5, 10]), skipna=True, features=[2])
        assert not sys._is_gil_enabled()
        assert "movra" not in sys.modules
    """)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


# A child that makes one long call, which the parent interrupts; `setup` defines the arrays the
# call holds (`held`), the call itself (`long_call`) and a small call (`small_call`) whose result,
# a tuple of arrays, must be the same before and after.
INTERRUPTED = """
import sys, signal, time
import numpy as np
from movra_frames import _native
signal.signal(signal.SIGINT, signal.default_int_handler)
{setup}
expected = small_call()
refs = [sys.getrefcount(a) for a in held]
print("ready", flush=True)
start = time.monotonic()
try:
    long_call()
    raised = None
except BaseException as e:
    raised = type(e).__name__
print("caught", time.monotonic(), flush=True)
print("raised", raised, flush=True)
print("lasted", time.monotonic() - start, flush=True)
assert [sys.getrefcount(a) for a in held] == refs, "references not released"
assert all(np.array_equal(a, b) for a, b in zip(small_call(), expected))
print("ok", True, flush=True)
"""

EXTRACT_SETUP = f"""
values = np.zeros(4 * {ZEROS})  # about four seconds on one thread
offsets = np.arange(0, len(values) + 1, {SERIES})
held = values, offsets
long_call = lambda: _native.extract(values, offsets)
small_call = lambda: (_native.extract(np.arange(7.0), np.array([0, 3, 7])),)
"""

# The grouping of a long shuffled frame by a sort column is stopped as well.
GROUPING_SETUP = """
rows, groups = 30_000_000, 1_000_000  # about four seconds on one thread
rng = np.random.default_rng(0)
codes = rng.integers(0, groups, size=rows, dtype=np.uint32)
values = rng.normal(size=rows)
order = rng.integers(0, 1000, size=rows)
held = codes, values, order
long_call = lambda: _native.group_codes(codes, groups, values, order_by=order)
small_call = lambda: _native.group_codes(np.array([1, 0, 1], dtype=np.uint32), 2,
                                         np.array([1.0, 2.0, 3.0]), order_by=np.array([2, 0, 1]))
"""


# So is the sort of one long id by its sort keys, between the pieces it is sorted in.
LONG_ID_SETUP = """
rows = 20_000_000  # about three seconds on one thread
codes = np.zeros(rows, dtype=np.uint32)
values = np.zeros(rows)
order = np.random.default_rng(0).integers(0, 10**12, size=rows)
held = codes, values, order
long_call = lambda: _native.group_codes(codes, 1, values, order_by=order)
small_call = lambda: _native.group_codes(np.array([0, 0, 0], dtype=np.uint32), 1,
                                         np.array([1.0, 2.0, 3.0]), order_by=np.array([2, 0, 1]))
"""

# Overlapping ranges, each the whole buffer, are stopped between chunks as well.
RANGES_SETUP = """
values = np.zeros(1_000_000)
starts = np.zeros(4_000, dtype=np.int64)  # about four seconds on one thread
ends = np.full(4_000, len(values))
held = values, starts, ends
long_call = lambda: _native.extract_ranges(values, starts, ends)
small_call = lambda: (_native.extract_ranges(np.arange(7.0), np.array([0, 2]), np.array([7, 5])),)
"""


@pytest.mark.parametrize("setup", [EXTRACT_SETUP, GROUPING_SETUP, LONG_ID_SETUP, RANGES_SETUP],
                         ids=["extract", "grouping", "one-long-id", "ranges"])
def test_ctrl_c_ends_a_long_call(setup):
    lines, delay, err = run_interrupted_child(
        INTERRUPTED.format(setup=setup), {"MOVRA_NUM_THREADS": "1", "PYTHONWARNINGS": "ignore"})
    assert lines["raised"] == "KeyboardInterrupt"
    assert delay < 1.0
    assert float(lines["lasted"]) < 2.5
    assert err == ""


# ---------------------------------------------------------------------------------------------
# Codes of categoricals from their physical numbers: present_categories, then category_codes;
# or, where the numbers never fall, their runs and whether the categories' values ascend.


def test_category_codes_rank_the_values_of_the_categories_present():
    pa = pytest.importorskip("pyarrow")
    # Numbers 0..9 of which 1, 4, 7, 9 are used (each value given once, in the order of places),
    # a missing row (its number ignored, however large), and a strided view of the numbers.
    numbers = np.array([[7, 0], [1, 0], [9, 0], [500, 0], [4, 0], [7, 0]], np.int64)[:, 0]
    missing = np.array([0, 0, 0, 1, 0, 0], dtype=bool)
    places, rows = _native.present_categories(numbers, missing)
    assert places.tolist() == [2**32 - 1, 0] + [2**32 - 1] * 2 + [1] + [2**32 - 1] * 2 + [2, 2**32 - 1, 3]
    assert sorted(numbers[rows].tolist()) == [1, 4, 7, 9] and not missing[rows].any()
    names = {1: "pear", 4: "apple", 7: "fig", 9: "applesauce"}
    values = pa.table({"ids": [names[n] for n in numbers[rows]]})
    codes, groups, ranks = _native.category_codes(numbers, missing, places, values)
    order = sorted(names.values())
    assert groups == len(order) + 1
    assert ranks.tolist() == [order.index(names[n]) for n in numbers[rows]]
    assert codes.tolist() == [order.index("fig"), order.index("pear"),
                              order.index("applesauce"), 4, order.index("apple"),
                              order.index("fig")]


def test_category_codes_refuse_numbers_their_places_do_not_know():
    pa = pytest.importorskip("pyarrow")
    places, rows = _native.present_categories(np.array([3, 0, 3], np.uint32))
    values = pa.table({"ids": ["b", "a"]})
    for other, row in ([0, 3, 2], 2), ([0, 4], 1):  # absent from the table, and beyond it
        with pytest.raises(RuntimeError, match=rf"numbers\[{row}\] names no category present"):
            _native.category_codes(np.array(other, np.uint32), None, places, values)
    short = pa.table({"ids": ["b"]})  # fewer values than places: place 1 is beyond them
    with pytest.raises(RuntimeError, match=r"numbers\[0\] names no category present"):
        _native.category_codes(np.array([3], np.uint32), None, places, short)
    with pytest.raises(TypeError, match="places must be a contiguous uint32 array"):
        _native.category_codes(np.array([3], np.uint32), None, places.astype(np.int64), values)
    with pytest.raises(TypeError, match="values must hold strings or binaries"):
        _native.category_codes(np.array([3], np.uint32), None, places, pa.table({"ids": [1, 2]}))
    # A category without a value: nothing, so that the caller takes another way.
    assert _native.category_codes(np.array([3, 0], np.uint32), None, places,
                                  pa.table({"ids": ["b", None]})) is None


def test_id_runs_read_the_uint32_numbers_of_categoricals_and_refuse_other_types():
    offsets, ids = _native.id_runs(np.array([2, 2, 5, 2**32 - 1], np.uint32))
    assert offsets.tolist() == [0, 2, 3, 4] and ids.tolist() == [2, 5, 2**32 - 1]
    assert _native.id_runs(np.array([5, 2], np.uint32)) is None
    with pytest.raises(TypeError, match="ids must hold int64 or uint32, not int32"):
        _native.id_runs(np.array([1, 2], np.int32))


@pytest.mark.parametrize("values, ascend", [
    (["a", "ab", "b", "é"], True),  # a prefix before its longer strings; bytes above 0x7F last
    ([], True),
    (["a", "c", "b"], False),
    (["a", "b", "b"], False),  # in order, but not distinct
    (["a", None, "b"], False),
    ([b"\x00", b"\x00\x01", b"\x01"], True),
])
def test_keys_ascend_only_where_the_values_are_distinct_and_in_order(values, ascend):
    pa = pytest.importorskip("pyarrow")
    assert _native.keys_ascend(pa.table({"ids": pa.array(values, pa.binary())})) is ascend
    if all(isinstance(v, str) or v is None for v in values):
        for dtype in (pa.large_string(), pa.string_view()):
            assert _native.keys_ascend(pa.table({"ids": pa.array(values, dtype)})) is ascend


def test_keys_ascend_refuses_values_that_are_not_strings():
    pa = pytest.importorskip("pyarrow")
    with pytest.raises(TypeError, match="values must hold strings or binaries"):
        _native.keys_ascend(pa.table({"ids": [1, 2]}))


@pytest.mark.parametrize("numbers, missing", [
    ([], None), ([4, 1], [True, True]),  # no number
    ([0, 2 * 2 + 1024], None),           # far more numbers than rows
])
def test_present_categories_give_nothing_without_a_table_worth_making(numbers, missing):
    mask = None if missing is None else np.array(missing)
    assert _native.present_categories(np.array(numbers, np.uint32), mask) is None
