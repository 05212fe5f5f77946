"""movra_frames._native.count_windows and time_windows: the bounds of windows over the groups of a
grouped buffer, against a plain Python model of each form; repeat, against numpy.repeat, and
any_missing. NumPy arrays only, so that they run in every interpreter and under the sanitizers."""

import math

import numpy as np
import pytest

from movra_frames import FEATURES, _native
from test_frames_native import bits_equal, buffer_of, core_rows

FEATURE_INDEX = {name: i for i, name in enumerate(FEATURES)}
NO_MEDIAN = [i for i, name in enumerate(FEATURES) if name != "median"]

INT64_MIN = np.iinfo(np.int64).min


def group_offsets(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)


def count_model(offsets, size, step, min_length):
    starts, ends, per_group = [], [], [0]
    for a, b in zip(offsets[:-1], offsets[1:]):
        for s in range(a, b, step):
            if min(s + size, b) - s >= min_length:
                starts.append(s)
                ends.append(min(s + size, b))
        per_group.append(len(starts))
    return starts, ends, per_group


@pytest.mark.parametrize("size, step, min_length", [
    (1, 1, 1), (3, 1, 3), (3, 2, 1), (5, 5, 2), (4, 7, 4), (50, 1, 50), (50, 3, 1),
])
def test_count_windows_follow_the_model(size, step, min_length):
    rng = np.random.default_rng(size * 100 + step)
    lengths = rng.integers(0, 60, size=400)
    lengths[:3] = [0, size - 1 if size > 1 else 0, size]  # empty, one short, exactly one window
    offsets = group_offsets(lengths)
    starts, ends, per_group = _native.count_windows(offsets, size=size, step=step,
                                                    min_length=min_length)
    want = count_model(offsets, size, step, min_length)
    assert [starts.tolist(), ends.tolist(), per_group.tolist()] == [list(w) for w in want]
    *bounds, first, last = _native.count_windows(offsets, size=size, step=step,
                                                 min_length=min_length, positions=True)
    assert [b.tolist() for b in bounds] == [list(w) for w in want]
    group_start = np.repeat(offsets[:-1], np.diff(want[2]))  # of each window's group
    assert [first.tolist(), last.tolist()] == [list(np.subtract(want[0], group_start)),
                                               list(np.subtract(want[1], group_start) - 1)]


def test_count_windows_over_many_groups_cross_the_tasks():
    offsets = group_offsets(np.full(30_000, 7))  # 90,000 windows: several blocks of them
    starts, ends, per_group = _native.count_windows(offsets, size=3, step=2)
    want = count_model(offsets, 3, 2, 3)
    assert [starts.tolist(), ends.tolist(), per_group.tolist()] == [list(w) for w in want]
    huge = _native.count_windows(np.array([0, 5]), size=2**62, min_length=5)
    assert [a.tolist() for a in huge] == [[0], [5], [0, 1]]


@pytest.mark.parametrize("size, step, min_length", [(10, 1, 10), (3, 1, 1), (17, 1, 17),
                                                     (4, 3, 2)])
def test_count_window_features_equal_the_core_on_each_window(size, step, min_length):
    """Windows never stored, against extract_features on each window cut out here; signed zeros,
    infinities, overflowing squares and ties, groups shorter and longer than the window."""
    rng = np.random.default_rng(size * 10 + step)
    lengths = np.array([0, size - 1, size, 2 * size + 5, 1, 300, 40])
    picks = np.array([-0.0, 0.0, 1.0, -1.0, 2.5, math.inf, -math.inf, 1e300, -3.0])
    values = np.where(rng.random(lengths.sum()) < 0.3, rng.choice(picks, lengths.sum()),
                      np.ldexp(rng.integers(0, 1000, lengths.sum()), -7))
    offsets = group_offsets(lengths)
    table, per_group, first, last = _native.count_window_features(
        values, offsets, size=size, step=step, min_length=min_length)
    starts, ends, want_per_group = count_model(offsets, size, step, min_length)
    assert per_group.tolist() == want_per_group
    windows, window_offsets = buffer_of([values[a:b] for a, b in zip(starts, ends)])
    assert bits_equal(table, core_rows(windows, window_offsets))
    group_start = np.repeat(offsets[:-1], np.diff(want_per_group))
    assert [first.tolist(), last.tolist()] == [list(np.subtract(starts, group_start)),
                                               list(np.subtract(ends, group_start) - 1)]
    _, _, first_rows, last_rows = _native.count_window_features(
        values, offsets, size=size, step=step, min_length=min_length, within_groups=False,
        features=[0])
    assert [first_rows.tolist(), last_rows.tolist()] == [starts, list(np.subtract(ends, 1))]


def test_a_count_window_without_a_median_is_named():
    # Groups of 6 and 9, windows of 4 every 2: the NaN at position 5 of the second group is first
    # in its window from position 2 (values[8:12]).
    values = np.ones(15)
    values[11] = math.nan
    offsets = np.array([0, 6, 15])
    with pytest.raises(ValueError) as caught:
        _native.count_window_features(values, offsets, size=4, step=2)
    assert str(caught.value) == ("cannot take the median of window 3 (values[8:12]): it holds a "
                                 "NaN among its 4 values (skipna=True leaves missing values out)")
    seen = []
    with pytest.raises(ValueError, match="^cannot take the median of group 1 from 2: it holds"):
        _native.count_window_features(values, offsets, size=4, step=2,
                                      describe=lambda *at: seen.append(at) or "group {} from {}"
                                      .format(*at))
    assert seen == [(1, 2)]
    table = _native.count_window_features(values, offsets, size=4, step=2, skipna=True)[0]
    assert table[3, FEATURE_INDEX["length"]] == 3.0


@pytest.mark.parametrize("skipna", [False, True])
@pytest.mark.parametrize("size, step, min_length", [(10, 1, 10), (4, 3, 2)])
def test_several_columns_share_one_cut(size, step, min_length, skipna):
    """Value columns of one grouping in one call: each column's rows those of its own call (the
    oracle: the core on each window, through the one-column call), written where rows= says."""
    rng = np.random.default_rng(size + step)
    lengths = np.array([0, 30, size - 1, 2 * size + 3, 1, 25])
    offsets = group_offsets(lengths)
    columns = [rng.normal(size=lengths.sum()) for _ in range(3)]
    columns[1][[3, 40]] = [np.nan, -0.0]  # a NaN in one column only
    columns[2][5:9] = [math.inf, -math.inf, 0.0, 1e300]
    options = dict(size=size, step=step, min_length=min_length, skipna=skipna,
                   features=None if skipna else NO_MEDIAN)
    alone = [_native.count_window_features(c, offsets, **options) for c in columns]
    count = len(alone[0][0])
    starts, ends, _ = count_model(offsets, size, step, min_length)
    windows, window_offsets = buffer_of([columns[0][a:b] for a, b in zip(starts, ends)])
    assert bits_equal(alone[0][0], core_rows(windows, window_offsets)[:, options["features"]
                                                                       or slice(None)])
    table, per_group, first, last = _native.count_window_features(columns, offsets, **options)
    assert bits_equal(table, np.concatenate([a[0] for a in alone]))
    assert [per_group.tolist(), first.tolist(), last.tolist()] == [a.tolist()
                                                                  for a in alone[0][1:]]
    # Into the caller's table and bounds, the columns' blocks out of order and a row left
    # untouched.
    out = _native.float64_columns(3 * count + 1, table.shape[1])
    out[:] = 7.0
    bounds = (np.full(len(out), -1), np.full(len(out), -1))
    rows = [count + 1, 0, 2 * count + 1]
    got = _native.count_window_features(columns, offsets, out=out, rows=rows, bounds=bounds,
                                        within_groups=False, **options)
    assert got[0] is out and got[2] is bounds[0] and got[3] is bounds[1]
    for c, row in enumerate(rows):
        assert bits_equal(out[row:row + count], alone[c][0])
        assert [b[row:row + count].tolist() for b in bounds] == [starts,
                                                                 list(np.subtract(ends, 1))]
    assert out[count].tolist() == [7.0] * table.shape[1]
    assert [b[count] for b in bounds] == [-1, -1]


def test_a_window_of_a_later_column_without_a_median_is_named():
    values = [np.ones(15), np.ones(15)]
    values[1][11] = math.nan  # in windows 3 and 4 of the second column only
    offsets = np.array([0, 6, 15])
    with pytest.raises(ValueError) as caught:
        _native.count_window_features(values, offsets, size=4, step=2)
    assert str(caught.value) == ("cannot take the median of window 3 (values[1][8:12]): it holds "
                                 "a NaN among its 4 values (skipna=True leaves missing values "
                                 "out)")
    seen = []
    with pytest.raises(ValueError, match="^cannot take the median of column 1, group 1 from 2:"):
        _native.count_window_features(values, offsets, size=4, step=2,
                                      describe=lambda *at: seen.append(at) or
                                      "column {2}, group {0} from {1}".format(*at))
    assert seen == [(1, 2, 1)]


def _above_lower(t, lower, closed):
    return t >= lower if closed in ("left", "both") else t > lower


def _below_upper(t, upper, closed):
    return t <= upper if closed in ("right", "both") else t < upper


def time_model(keys, offsets, period, every, closed, missing):
    """Each window's rows found by testing every row of its group against its interval."""
    starts, ends, labels, per_group = [], [], [], [0]
    for a, b in zip(offsets[:-1], offsets[1:]):
        present = [j for j in range(a, b) if not missing(keys[j])]
        intervals = []
        if present and every is None:
            intervals = [(keys[i] - period, keys[i], keys[i]) for i in present]
        elif present:
            k = math.floor(keys[present[0]] / every)
            k -= k * every > keys[present[0]]
            k += (k + 1) * every <= keys[present[0]]
            while k * every <= keys[present[-1]]:
                intervals.append((k * every, k * every + period, k * every))
                k += 1
        for lower, upper, label in intervals:
            rows = [j for j in present if _above_lower(keys[j], lower, closed)
                    and _below_upper(keys[j], upper, closed)]
            if rows:
                starts.append(rows[0])
                ends.append(rows[-1] + 1)
                labels.append(label)
        per_group.append(len(starts))
    return starts, ends, labels, per_group


def drawn_keys(rng, lengths, floating, missing_share):
    """Ascending keys per group with ties and gaps, the missing ones last."""
    keys = []
    for n in lengths:
        steps = rng.choice([0, 1, 2, 3, 7, 40], size=n)
        group = (np.cumsum(steps) - int(rng.integers(0, 60))).astype(np.float64 if floating else
                                                                     np.int64)
        if floating:
            group = group * 0.25
        lost = int(rng.binomial(n, missing_share))
        if lost:
            group[n - lost:] = np.nan if floating else INT64_MIN
        keys.append(group)
    return np.concatenate(keys) if keys else np.array([], np.int64)


FORMS = [(period, every, closed) for period, every in [(1, None), (5, None), (10, 3), (3, 10),
                                                       (4, 4), (1, 1)]
         for closed in ("left", "right", "both", "none")]


@pytest.mark.parametrize("floating", [False, True], ids=["int64", "float64"])
@pytest.mark.parametrize("period, every, closed", FORMS)
def test_time_windows_follow_the_model(floating, period, every, closed):
    rng = np.random.default_rng(period * 31 + (every or 0) + len(closed) + floating)
    lengths = rng.integers(0, 40, size=120)
    keys = drawn_keys(rng, lengths, floating, missing_share=0.1)
    offsets = group_offsets(lengths)
    scale = 0.25 if floating else 1
    p = period * scale if floating else period
    e = None if every is None else (every * scale if floating else every)
    got = _native.time_windows(keys, offsets, period=p, every=e, closed=closed, nat_last=True)
    missing = (lambda t: math.isnan(t)) if floating else (lambda t: t == INT64_MIN)
    want = time_model(keys.tolist(), offsets.tolist(), p, e, closed, missing)
    labels = got[3].view(keys.dtype).tolist()
    assert [got[0].tolist(), got[1].tolist(), labels, got[2].tolist()] == [list(w) for w in want]


def test_a_long_gap_between_keys_costs_no_step_per_empty_window():
    keys = np.array([0, 10**18], dtype=np.int64)  # 10**18 empty windows of one between them
    starts, ends, per_group, labels = _native.time_windows(keys, np.array([0, 2]), period=1,
                                                           every=1, closed="left")
    assert [starts.tolist(), ends.tolist(), labels.tolist()] == [[0, 1], [1, 2], [0, 10**18]]
    floats = np.array([-1e15, 1e15])
    starts, ends, _, labels = _native.time_windows(floats, np.array([0, 2]), period=0.5,
                                                   every=0.5, closed="left")
    assert labels.view(np.float64).tolist() == [-1e15, 1e15]


def test_the_smallest_int64_is_a_key_unless_it_stands_for_missing():
    keys = np.array([INT64_MIN, INT64_MIN + 1, 5], dtype=np.int64)
    taken = _native.time_windows(keys, np.array([0, 3]), period=2)
    assert taken[0].tolist() == [0, 0, 2]
    left_out = _native.time_windows(keys[[1, 2, 0]], np.array([0, 3]), period=2, nat_last=True)
    assert left_out[0].tolist() == [0, 1] and left_out[1].tolist() == [1, 2]


@pytest.mark.parametrize("floating", [False, True], ids=["int64", "float64"])
@pytest.mark.parametrize("every", [None, 3])
def test_both_ends_of_time_windows_are_their_label_and_label_and_period(floating, every):
    rng = np.random.default_rng(7 + floating)
    lengths = rng.integers(0, 40, size=3000)  # 60,000 windows or so: several blocks of them
    keys = drawn_keys(rng, lengths, floating, missing_share=0.05)
    offsets = group_offsets(lengths)
    period = 2.5 if floating else 5
    every = None if every is None else every * (0.75 if floating else 1)
    *bounds, labels = _native.time_windows(keys, offsets, period=period, every=every,
                                           nat_last=True)
    *same, first, last = _native.time_windows(keys, offsets, period=period, every=every,
                                              nat_last=True, both_ends=True)
    assert [a.tolist() for a in same] == [a.tolist() for a in bounds]
    labels = labels.view(keys.dtype)
    want = [labels, labels + period] if every is not None else [labels - period, labels]
    assert [first.view(keys.dtype).tobytes(), last.view(keys.dtype).tobytes()] == [
        w.tobytes() for w in want]


@pytest.mark.parametrize("every, closed, want", [
    # Windows ending at each row start period before their key: past the smallest int64 they
    # start there, never at a key above their end.
    (None, "right", [INT64_MIN, np.iinfo(np.int64).max - 3]),
    # Windows every `every` end period after their start: past the largest int64 they end there.
    (1, "left", [INT64_MIN + 4, np.iinfo(np.int64).max]),
])
def test_window_ends_past_the_int64_limits_stay_at_the_limit(every, closed, want):
    keys = np.array([INT64_MIN + 1, np.iinfo(np.int64).max], dtype=np.int64)
    *_, labels = _native.time_windows(keys, np.array([0, 1, 2]), period=3, every=every,
                                      closed=closed)
    *_, first, last = _native.time_windows(keys, np.array([0, 1, 2]), period=3, every=every,
                                           closed=closed, both_ends=True)
    other, same = (last, first) if every else (first, last)
    assert same.tolist() == labels.tolist()
    assert other.tolist() == want


@pytest.mark.parametrize("dtype, missing, present", [
    ("float64", [np.nan, -np.nan, np.float64(np.uint64(0x7FF0000000000001).view(np.float64))],
     [np.inf, -np.inf, 0.0, -0.0]),
    ("int64", [INT64_MIN], [INT64_MIN + 1, -1, np.iinfo(np.int64).max]),
])
def test_any_missing_finds_one_missing_value_anywhere(dtype, missing, present):
    values = np.resize(np.array(present, dtype=dtype), 200_003)  # several blocks
    assert _native.any_missing(values) is False
    for at in (0, 65_536, 131_071, values.size - 1):
        for value in missing:
            changed = values.copy()
            changed[at] = value
            assert _native.any_missing(changed) is True
            assert _native.any_missing(changed[:at]) is False


@pytest.mark.parametrize("values", [
    np.zeros(4, np.float32), np.zeros(4, np.int32), np.zeros((2, 2)), np.zeros(8)[::2],
    np.zeros(4, ">f8"), np.frombuffer(bytes(40), np.float64, 4, offset=1),
])
def test_any_missing_refuses_arrays_it_cannot_scan(values):
    with pytest.raises(TypeError, match="^values must be a one-dimensional, contiguous and "
                       "aligned array of float64 or int64, not "):
        _native.any_missing(values)
    with pytest.raises(TypeError, match="^values must be a NumPy array, not list$"):
        _native.any_missing([1.0])


@pytest.mark.parametrize("dtype", ["int64", "uint32", "int16", "bool", "float64", "float32",
                                   "M8[ns]", "m8[s]", "float16", "u1"])
def test_repeat_equals_numpy_repeat(dtype):
    rng = np.random.default_rng(len(dtype))
    counts = rng.integers(0, 40, size=5000)
    counts[[0, -1]] = 0
    counts[7] = 200_000  # a run over several blocks
    values = rng.integers(0, 2**15, size=counts.size).astype(np.int64).astype(dtype)
    got = _native.repeat(values, counts)
    want = np.repeat(values, counts)
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    assert _native.repeat(values[:0], counts[:0]).dtype == values.dtype


@pytest.mark.parametrize("values, counts, error, message", [
    (np.array([1, 2]), np.array([1, -1]), ValueError, "counts[1] is below 0: -1"),
    (np.array([1, 2]), np.array([1]), ValueError, "counts must hold one count for each of the 2 "
     "values, not 1"),
    (np.array([1, 2]), np.array([1, 2], np.int32), TypeError, "counts must hold int64, not int32"),
    (np.array(["a"], object), np.array([1]), TypeError, "values must hold elements of 1, 2, 4 "
     "or 8 bytes without Python objects, not object"),
    (np.array([1j]), np.array([1]), TypeError, "values must hold elements of 1, 2, 4 or 8 bytes "
     "without Python objects, not complex128"),
    (np.arange(4)[::2], np.array([1, 1]), TypeError, "values must be one-dimensional and "
     "contiguous"),
    ([1, 2], np.array([1, 1]), TypeError, "values must be a NumPy array, not list"),
    (np.array([1, 2]), np.array([2**62, 2**62]), ValueError, "the counts add up to more "
     "elements than an array holds"),
])
def test_repeat_refuses_what_it_cannot_repeat(values, counts, error, message):
    with pytest.raises(error) as raised:
        _native.repeat(values, counts)
    assert str(raised.value) == message


OUT = _native.float64_columns(4, 1)  # a table of 4 rows for the windows of one feature
BOUND = np.zeros(4, np.int64)  # the first or last positions of its rows
BAD = [
    (_native.count_windows, (np.array([0, 3]),), {"size": 0}, ValueError,
     "size must be 1 or more, not 0"),
    (_native.count_windows, (np.array([0, 3]),), {"size": 2, "step": -1}, ValueError,
     "step must be 1 or more, not -1"),
    (_native.count_windows, (np.array([0, 3]),), {"size": 2, "min_length": 3}, ValueError,
     "min_length must be at most size (2), not 3"),
    (_native.count_windows, (np.array([0, 3, 2]),), {"size": 2}, ValueError,
     "offsets must not fall, but offsets[1] = 3 > offsets[2] = 2"),
    (_native.count_window_features, (np.zeros(3), np.array([0, 3])), {"size": 2, "step": 0},
     ValueError, "step must be 1 or more, not 0"),
    (_native.count_window_features, (np.zeros(3), np.array([0, 4])), {"size": 2}, ValueError,
     "offsets must end at most at len(values) = 3, not 4"),
    (_native.count_window_features, ([], np.array([0])), {"size": 2}, ValueError,
     "values must hold one value column or more"),
    (_native.count_window_features, ([np.zeros(3), np.zeros(2)], np.array([0, 2])), {"size": 2},
     ValueError, "values[1] holds 2 values and values[0] 3: the columns of one grouping are of "
     "one length"),
    (_native.count_window_features, ((np.zeros(3), np.zeros(3, np.float32)), np.array([0, 3])),
     {"size": 2}, TypeError,
     "values[1] must hold float64, not float32 (convert with values[1].astype(numpy.float64))"),
    (_native.count_window_features, ([np.zeros(3)], np.array([0, 3])), {"size": 2, "rows": [0]},
     TypeError, "rows goes with out="),
    (_native.count_window_features, ([np.zeros(3)] * 2, np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": [0, 1]}, ValueError,
     "rows[0] and rows[1] overlap: each value column's windows need rows of their own"),
    (_native.count_window_features, ([np.zeros(3)] * 2, np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": [3, 0]}, ValueError,
     "rows[0] is 3: the 2 windows from there leave out's 4 rows"),
    (_native.count_window_features, ([np.zeros(3)] * 2, np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": (0,)}, ValueError,
     "rows must be a list of the first row of each value column's windows: 2 of them, not 1"),
    (_native.count_window_features, ([np.zeros(3)], np.array([0, 3])),
     {"size": 2, "features": [0, 1], "out": OUT, "rows": [0]}, TypeError,
     "out must be a writable two-dimensional float64 table with a column per feature (2), each "
     "contiguous (one of float64_columns)"),
    (_native.count_window_features, ([OUT[:, 0]], np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": [0]}, ValueError,
     "out must not share memory with values"),
    (_native.count_window_features, ([np.zeros(3)], np.array([0, 3])),
     {"size": 2, "bounds": (np.zeros(4, np.int64),) * 2}, TypeError, "bounds goes with out="),
    *[(_native.count_window_features, ([np.zeros(3)], np.array([0, 3])),
       {"size": 2, "features": [0], "out": OUT, "rows": [0], "bounds": bounds}, TypeError,
       "bounds must be a tuple (first, last) of writable one-dimensional int64 arrays of out's 4 "
       "rows") for bounds in [[np.zeros(4, np.int64)] * 2, (np.zeros(4, np.int64),),
                              (np.zeros(4, np.int64), np.zeros(3, np.int64)),
                              (np.zeros(4, np.int64), np.zeros(4, np.int32)),
                              (np.zeros(4, np.int64), np.zeros(8, np.int64)[::2])]],
    (_native.count_window_features, ([np.zeros(3)], np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": [0], "bounds": (BOUND, BOUND)}, ValueError,
     "bounds' arrays must share no memory with each other, out or values"),
    (_native.count_window_features, ([BOUND.view(np.float64)[:3]], np.array([0, 3])),
     {"size": 2, "features": [0], "out": OUT, "rows": [0], "bounds": (BOUND, BOUND.copy())},
     ValueError, "bounds' arrays must share no memory with each other, out or values"),
    (_native.time_windows, (np.array([1, 2]), np.array([0, 2])), {"period": 1.5}, TypeError,
     "period must be an int for int64 keys, not float"),
    (_native.time_windows, (np.array([1.0, 2.0]), np.array([0, 2])), {"period": 1}, TypeError,
     "period must be a float for float64 keys, not int"),
    (_native.time_windows, (np.array([1, 2]), np.array([0, 2])), {"period": 0}, ValueError,
     "period must be 1 or more and below 2**63"),
    (_native.time_windows, (np.array([1.0]), np.array([0, 1])), {"period": 1.0, "every": math.inf},
     ValueError, "every must be finite and above 0"),
    (_native.time_windows, (np.array([1, 2]), np.array([0, 2])), {"period": 1, "closed": "open"},
     ValueError, "closed must be 'left', 'right', 'both' or 'none', not 'open'"),
    (_native.time_windows, (np.array([1, 2], np.int32), np.array([0, 2])), {"period": 1},
     TypeError, "keys must hold int64 or float64, not int32"),
    (_native.time_windows, (np.array([1, 2]), np.array([0, 3])), {"period": 1}, ValueError,
     "offsets must end at most at len(values) = 2, not 3"),
]


@pytest.mark.parametrize("entry, args, keywords, error, message", BAD,
                         ids=[row[-1][:40] for row in BAD])
def test_bad_window_options_are_refused_with_their_message(entry, args, keywords, error,
                                                           message):
    with pytest.raises(error) as caught:
        entry(*args, **keywords)
    assert type(caught.value) is error and str(caught.value) == message


# --- whether sort keys need sorting --------------------------------------------------------------

LONG = 200_000  # several blocks of positions


@pytest.mark.parametrize("dtype, nat_last, falls_at, in_order", [
    (np.int64, False, None, True),
    (np.int64, False, 65_536, False),  # the first position of a block
    (np.int64, False, LONG - 1, False),
    (np.float64, False, 131_071, False),
    (np.int64, True, None, True),
])
def test_keys_in_order_over_one_long_group(dtype, nat_last, falls_at, in_order):
    keys = np.arange(LONG).astype(dtype)
    if falls_at is not None:
        keys[falls_at] = keys[falls_at - 1] - 1
    if nat_last:
        keys[-10:] = INT64_MIN
    assert _native.keys_in_order(keys, np.array([0, LONG]), nat_last=nat_last) is in_order


@pytest.mark.parametrize("keys, offsets, nat_last, in_order", [
    ([3, 1, 2, 5], [0, 1, 4], False, True),  # falls only from one group to the next
    ([3, 1, 2, 5], [0, 2, 4], False, False),
    ([1.0, math.nan, 0.0, math.nan], [0, 2, 4], False, True),  # NaN last in each group
    ([1.0, math.nan, 2.0], [0, 3], False, False),
    ([5, INT64_MIN], [0, 2], True, True),
    ([5, INT64_MIN], [0, 2], False, False),  # without nat_last it is the smallest key
    ([INT64_MIN, 5], [0, 2], True, False),
    ([], [0], False, True),
    ([2, 1, 7], [1, 3], False, True),  # positions before the first group are not looked at
])
def test_keys_in_order_within_each_group(keys, offsets, nat_last, in_order):
    array = np.array(keys, dtype=np.float64 if any(isinstance(k, float) for k in keys)
                     else np.int64)
    assert _native.keys_in_order(array, np.array(offsets), nat_last=nat_last) is in_order


def stable_sorted(keys, values, offsets, missing):
    """Each group's (key, value) pairs in stable order of key, missing keys last."""
    out_keys, out_values = keys.copy(), values.copy()
    for a, b in zip(offsets[:-1], offsets[1:]):
        rank = np.where(missing(keys[a:b]), np.inf, keys[a:b].astype(np.float64))
        order = np.argsort(rank, kind="stable") + a
        out_keys[a:b], out_values[a:b] = keys[order], values[order]
    return out_keys, out_values


@pytest.mark.parametrize("floating", [False, True], ids=["int64", "float64"])
def test_sort_runs_sorts_the_groups_out_of_order_stably(floating):
    rng = np.random.default_rng(11)
    lengths = [0, 1, 5, 300_000, 70_000, 3, 65_536, 65_537]  # long ones in pieces and merges
    offsets = group_offsets(lengths)
    n = int(offsets[-1])
    keys = rng.integers(0, 1_000, size=n)  # many ties: the values tell their order
    keys[offsets[5]:offsets[6]] = [1, 2, 3]  # in order: left as it is
    if floating:
        keys = keys.astype(np.float64)
        keys[rng.random(n) < 0.01] = np.nan
    else:
        keys[rng.random(n) < 0.01] = INT64_MIN
    values = np.arange(n, dtype=np.float64)
    missing = np.isnan if floating else (lambda k: k == INT64_MIN)
    got_values, got_keys = _native.sort_runs(values, keys, offsets, nat_last=not floating)
    want_keys, want_values = stable_sorted(keys, values, offsets, missing)
    assert np.array_equal(got_keys.view(keys.dtype), want_keys, equal_nan=True)
    assert np.array_equal(got_values, want_values)
    assert _native.keys_in_order(got_keys.view(keys.dtype), offsets, nat_last=not floating)
    assert np.array_equal(values, np.arange(n))  # sorted copies, the input left as it was


@pytest.mark.parametrize("bounds", [
    lambda offsets: _native.count_windows(offsets, size=5)[:2],
    lambda offsets: _native.time_windows(np.arange(offsets[-1]), offsets, period=4)[:2],
], ids=["count", "time"])
def test_window_bounds_are_frozen_and_read_in_place_as_copies_are(bounds):
    """The bounds cannot be made writeable, nor can a view of them: extract_ranges reads them in
    place, with the same rows and the same checks as copies of them."""
    offsets = group_offsets([40, 3, 200])
    starts, ends = bounds(offsets)
    for array in (starts, ends, starts[::2], ends[1:]):
        with pytest.raises(ValueError, match="WRITEABLE"):
            array.flags.writeable = True
    values = np.random.default_rng(7).normal(size=int(offsets[-1]))
    got = _native.extract_ranges(values, starts, ends)
    copied = _native.extract_ranges(values, starts.copy(), ends.copy())
    assert np.array_equal(got.view(np.int64), copied.view(np.int64))
    with pytest.raises(ValueError, match=r"^range \d+ \(starts\[\d+\] = \d+, ends\[\d+\] = 200\) "
                                         r"leaves values, whose length is 199$"):
        _native.extract_ranges(values[:199], starts, ends)


@pytest.mark.parametrize("values", [
    np.array([1.0, np.nan, 2.0, 3.0])[::2], np.array([1.0, 2.0, np.nan])[::2],
    np.array([np.nan, 1.0], ">f8"), np.array([1.0, 2.0], ">f8"),
    np.array([5, INT64_MIN, 6, 7])[::2], np.array([5, INT64_MIN, 6])[::2],
])
def test_the_windows_look_for_missing_values_in_any_array(values):
    from movra_frames import _windows

    want = np.isnan(values).any() if values.dtype.kind == "f" else (values == INT64_MIN).any()
    assert _windows.any_missing(values) is bool(want)


# --- windows over groups in order where they lie, and the others sorted aside -------------------


def aside_layout(floating):
    """(values, keys, offsets): groups of several lengths, a long one among them (sorted in
    pieces), in order but for some, with ties and missing keys."""
    rng = np.random.default_rng(5)
    lengths = [7, 1, 0, 12, 70_000, 30, 2, 9]
    offsets = group_offsets(lengths)
    keys = np.concatenate([np.sort(rng.integers(0, n + 1, size=n)) for n in lengths])
    for g in (0, 4, 7):  # out of order: reversed, or shuffled (ties keep the frame's order)
        part = keys[offsets[g]:offsets[g + 1]]
        part[:] = part[::-1] if g != 4 else rng.permutation(part)
    keys = keys.astype(np.float64) if floating else keys.astype(np.int64)
    keys[offsets[3] + 10:offsets[4]] = np.nan if floating else INT64_MIN  # missing keys last
    keys[offsets[7] + 2] = np.nan if floating else INT64_MIN  # and one in a group out of order
    values = rng.normal(size=int(offsets[-1]))
    return values, keys, offsets


def in_one_buffer(starts, ends, window_offsets, groups, side_offsets, offsets):
    """The windows of the groups aside, whose bounds are positions there, as positions of the
    sorted copy of the buffer."""
    shift = np.zeros(len(offsets) - 1, dtype=np.int64)
    shift[groups] = offsets[groups] - side_offsets[:-1]
    per_window = np.repeat(shift, np.diff(window_offsets))
    return starts + per_window, ends + per_window


@pytest.mark.parametrize("floating", [False, True], ids=["int64", "float64"])
@pytest.mark.parametrize("form", [{"period": 3}, {"period": 5, "every": 2, "closed": "both"},
                                  {"period": 1, "closed": "left"}], ids=str)
def test_time_windows_over_keys_aside_are_those_of_the_sorted_copy(floating, form):
    values, keys, offsets = aside_layout(floating)
    side_values, side_offsets, groups, side_keys = _native.sort_aside(
        values, keys, offsets, nat_last=not floating, with_keys=True)
    assert groups.tolist() == [0, 4, 7]
    side_keys = side_keys.view(keys.dtype)
    sorted_values, sorted_keys = _native.sort_runs(values, keys, offsets, nat_last=not floating)
    # The keys aside are those of the sorted copy, moved with their values.
    for k, g in enumerate(groups):
        a, b = side_offsets[k], side_offsets[k + 1]
        assert bits_equal(side_keys[a:b], sorted_keys.view(keys.dtype)[offsets[g]:offsets[g + 1]])
        assert bits_equal(side_values[a:b], sorted_values[offsets[g]:offsets[g + 1]])
    lengths = {key: (float(value) if floating else value) for key, value in form.items()
               if key in ("period", "every")}
    options = dict(form, **lengths, nat_last=not floating, both_ends=True)
    want = _native.time_windows(sorted_keys.view(keys.dtype), offsets, **options)
    got = _native.time_windows(keys, offsets, aside=(side_keys, side_offsets, groups), **options)
    assert np.array_equal(got[2], want[2])
    assert [b.tolist() for b in got[3:]] == [b.tolist() for b in want[3:]]
    moved = in_one_buffer(got[0], got[1], got[2], groups, side_offsets, offsets)
    assert moved[0].tolist() == want[0].tolist() and moved[1].tolist() == want[1].tolist()
    # Their features, read where each window lies, are those over the sorted copy.
    blocks = (side_values, got[2][groups], got[2][groups + 1])
    for skipna in (False, True):
        features = None if skipna else [i for i in range(10) if FEATURES[i] != "median"]
        here = _native.extract_ranges(values, got[0], got[1], aside=blocks, skipna=skipna,
                                      features=features)
        there = _native.extract_ranges(sorted_values, want[0], want[1], skipna=skipna,
                                       features=features)
        assert bits_equal(here, there)


@pytest.mark.parametrize("size, step, min_length", [(3, 1, 3), (4, 2, 1), (50, 1, 50),
                                                    (1, 1, 1)])
def test_count_window_features_over_groups_aside_are_those_of_the_sorted_copy(size, step,
                                                                              min_length):
    values, keys, offsets = aside_layout(False)
    side_values, side_offsets, groups, side_keys = _native.sort_aside(
        values, keys, offsets, nat_last=True, with_keys=True)
    sorted_values, sorted_keys = _native.sort_runs(values, keys, offsets, nat_last=True)
    options = dict(size=size, step=step, min_length=min_length, skipna=True)
    table, window_offsets, first, last = _native.count_window_features(
        values, offsets, aside=(side_values, side_offsets, groups), keys=keys,
        side_keys=side_keys, **options)
    want, want_offsets, want_first, want_last = _native.count_window_features(
        sorted_values, offsets, within_groups=False, **options)
    assert bits_equal(table, want)
    assert np.array_equal(window_offsets, want_offsets)
    assert first.tolist() == sorted_keys[want_first].tolist()
    assert last.tolist() == sorted_keys[want_last].tolist()
    # The same into rows 2 on of a larger table and of its bounds (a value column of a wide
    # frame), the rows around them left as they were.
    count = len(want)
    out = _native.float64_columns(count + 5, 10)
    out[:] = 7.0
    bounds = (np.full(count + 5, -1, np.int64), np.full(count + 5, -1, np.int64))
    _native.count_window_features(
        values, offsets, aside=(side_values, side_offsets, groups), keys=keys,
        side_keys=side_keys, out=out, rows=[2], bounds=bounds, **options)
    assert bits_equal(out[2:2 + count], want)
    assert (out[:2] == 7.0).all() and (out[2 + count:] == 7.0).all()
    assert bounds[0][2:2 + count].tolist() == sorted_keys[want_first].tolist()
    assert bounds[1][2:2 + count].tolist() == sorted_keys[want_last].tolist()
    assert (bounds[0][:2] == -1).all() and (bounds[1][2 + count:] == -1).all()


def aside_of(values, keys, offsets):
    return _native.sort_aside(values, keys, offsets, with_keys=True)


KEYS = np.array([3, 2, 1, 5, 6], dtype=np.int64)
VALUES = np.arange(5.0)
OFFSETS = np.array([0, 3, 5])
BAD_ASIDE = [
    (_native.time_windows, (KEYS, OFFSETS), {"period": 1, "aside": (KEYS[:3], np.array([0, 3]))},
     TypeError, "aside must be None or a tuple (buffer, offsets, groups), not tuple"),
    (_native.time_windows, (KEYS, OFFSETS),
     {"period": 1, "aside": (KEYS[:3], np.array([0, 2]), np.array([0]))}, ValueError,
     "aside holds 2 rows of group 0, which has 3"),
    (_native.time_windows, (KEYS, OFFSETS),
     {"period": 1, "aside": (KEYS, np.array([0, 2, 5]), np.array([1, 1]))}, ValueError,
     "aside's groups must rise and stay below the count of groups (2), but groups[1] is 1"),
    (_native.time_windows, (KEYS, OFFSETS),
     {"period": 1, "aside": (KEYS[:3], np.array([0, 1, 3]), np.array([0]))}, ValueError,
     "aside holds 1 groups but 3 offsets; it needs one offset more than groups"),
    (_native.time_windows, (KEYS, OFFSETS),
     {"period": 1, "aside": (KEYS[:3].astype(np.float64), np.array([0, 3]), np.array([0]))},
     TypeError, "aside's keys must be of the type of keys"),
    (_native.time_windows, (KEYS, OFFSETS),
     {"period": 1, "aside": (KEYS[:2], np.array([0, 3]), np.array([0]))}, ValueError,
     "offsets must end at most at len(values) = 2, not 3"),
    (_native.count_window_features, (VALUES, OFFSETS),
     {"size": 2, "aside": (KEYS[:3], np.array([0, 3]), np.array([0]))}, TypeError,
     "aside's buffer must hold float64"),
    (_native.count_window_features, (VALUES, OFFSETS),
     {"size": 2, "aside": (VALUES[:3], np.array([0, 3]), np.array([0])), "keys": KEYS,
      "side_keys": KEYS[:3].astype(np.float64)}, TypeError,
     "side_keys must be of the type of keys"),
    (_native.count_window_features, ([VALUES, VALUES], OFFSETS),
     {"size": 2, "aside": (VALUES[:3], np.array([0, 3]), np.array([0]))}, TypeError,
     "aside goes with one value column, not with a list of value columns (each has a side "
     "buffer of its own: pass one at a time)"),
    (_native.count_window_features, (VALUES, OFFSETS),
     {"size": 2, "aside": (OUT[:3, 0], np.array([0, 3]), np.array([0])), "features": [0],
      "out": OUT, "rows": [0]}, ValueError,
     "out and bounds must share no memory with aside's buffer"),
    (_native.extract_ranges, (VALUES, np.array([0, 1]), np.array([2, 3])),
     {"aside": (VALUES[:2], np.array([1]), np.array([2]))}, ValueError,
     "range 1 (starts[1] = 1, ends[1] = 3) leaves the aside values, whose length is 2"),
    (_native.extract_ranges, (VALUES, np.array([0, 1]), np.array([2, 3])),
     {"aside": (VALUES, np.array([0, 1]), np.array([2, 2]))}, ValueError,
     "aside's blocks of ranges must be ascending and disjoint, but block 0 is [0, 2)"),
    (_native.extract_ranges, (VALUES, np.array([0, 1]), np.array([2, 3])),
     {"aside": (VALUES, np.array([0]), np.array([3]))}, ValueError,
     "offsets must end at most at len(values) = 2, not 3"),
    (_native.extract_ranges, (VALUES, [0, 1], np.array([2, 3])),
     {"aside": (VALUES, np.array([0]), np.array([1]))}, TypeError,
     "starts must be a NumPy array of integers, not list"),
]


@pytest.mark.parametrize("entry, args, keywords, error, message", BAD_ASIDE,
                         ids=[row[-1][:40] for row in BAD_ASIDE])
def test_bad_side_buffers_are_refused_with_their_message(entry, args, keywords, error, message):
    with pytest.raises(error) as caught:
        entry(*args, **keywords)
    assert type(caught.value) is error and str(caught.value) == message
