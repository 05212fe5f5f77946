"""extract_windows with several value columns (a wide frame) against melting the frame first.

The oracle is extract_windows on the long form each library's users make (pandas' ``melt``,
polars' ``unpivot``, for a pyarrow Table the value columns' tables one after another), with
``kind_column="variable"``: the wide result must equal it bit for bit, keys, window bounds and
their dtypes included, its rows in order of value column as listed, then of id and window. The
value columns miss values in different rows, so that under skipna each column's windows are
its own.
"""

import re

import numpy as np
import pytest

import movra_frames
from movra_frames import FEATURES
from test_frames_wide import (NO_MEDIAN, REFUSALS, assert_same_bits, frame_of, melted,
                              result_table, wide_data)

# Columns "a" (float64, one NaN), "b" (int32, none missing) and "c" (float32, missing in a
# fifth of the rows and in every row of id 3), listed out of their names' order.
LISTED = ["c", "a", "b"]
KEYS = 4  # id, variable, window_start, window_end

FORMS = {
    "size3": {"size": 3},
    "size4-step2-min1": {"size": 4, "step": 2, "min_length": 1},
    "size2-step3": {"size": 2, "step": 3},
    "period3": {"period": 3},
    "period4-every2": {"period": 4, "every": 2},
    "period2-every3-both": {"period": 2, "every": 3, "closed": "both"},
}
# (layout, sort column: "ordered" in time order within each id, True with ties and out of
# order, None for none; skipna, features, sort keys as datetimes)
CASES = {
    "sorted-in-time-order": ("sorted", "ordered", True, None, False),
    # Ids in runs, most of them out of time order: sorted aside for time windows.
    "runs-out-of-order": ("sorted", True, True, None, False),
    "runs-out-of-order-keep-missing": ("sorted", True, False, NO_MEDIAN, False),
    "shuffled": ("shuffled", True, True, None, False),
    "interleaved-datetimes": ("interleaved", True, True, None, True),
    "string-ids": ("strings", True, True, None, False),
    "keep-missing": ("shuffled", True, False, NO_MEDIAN, False),
    "no-sort-column": ("shuffled", None, True, None, False),
}
def in_listed_order(keys, table, value_columns):
    """The melted result's rows (by id, then variable name, then window) in order of variable
    as listed, then id and window."""
    order = np.argsort([value_columns.index(v) for v in keys[1]], kind="stable")
    return [[column[i] for i in order] for column in keys], table[order]


TABLE = [(case, form) for case in CASES for form in FORMS
         if CASES[case][1] is not None or "size" in FORMS[form]]


def as_datetimes(columns):
    """The sort column as datetimes a second apart per unit, from 2024-01-01."""
    return {**columns, "t": np.datetime64("2024-01-01", "ns") + columns["t"].astype("m8[s]")}




def assert_equal_melting_first(kind, frame, listed, index, **options):
    """extract_windows of the value columns `listed` equals the call on the melted frame (index
    columns `index`) bit for bit, dtypes included; (keys as reprs, table) of the wide result."""
    got = movra_frames.extract_windows(frame, id_column="id", value_column=listed, **options)
    want = movra_frames.extract_windows(melted(kind, frame, index, listed), id_column="id",
                                        value_column="value", kind_column="variable",
                                        **options)
    got_keys, got_dtypes, got_table = result_table(got, count=KEYS)
    want_keys, want_dtypes, want_table = result_table(want, count=KEYS)
    want_keys, want_table = in_listed_order(want_keys, want_table, listed)
    assert got_dtypes == want_dtypes
    got_keys, want_keys = ([list(map(repr, k)) for k in keys] for keys in (got_keys, want_keys))
    assert got_keys == want_keys
    assert_same_bits(got_table, want_table)
    return got_keys, got_table


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("case, form", TABLE, ids=[f"{c}-{f}" for c, f in TABLE])
def test_wide_windows_equal_melting_first(kind, case, form):
    layout, sort, skipna, features, datetimes = CASES[case]
    columns = wide_data(layout, seed=len(case) + len(form), sort=sort)
    # The id of the most rows has no value of "c" (as id 3 has none).
    ids, firsts, counts = np.unique(columns["id"], return_index=True, return_counts=True)
    longest = columns["id"].tolist()[firsts[np.argmax(counts)]]
    columns["c"][columns["id"] == longest] = np.nan
    if datetimes:
        columns = as_datetimes(columns)
    options = dict(FORMS[form])
    if datetimes:
        options = {name: np.timedelta64(value, "s") if name in ("period", "every") else value
                   for name, value in options.items()}
    frame = frame_of(kind, columns)
    sort_column = "t" if sort else None
    index = ["id", "t"] if sort else ["id"]
    got = movra_frames.extract_windows(frame, id_column="id", value_column=LISTED,
                                       sort_column=sort_column, features=features,
                                       skipna=skipna, **options)
    want = movra_frames.extract_windows(melted(kind, frame, index, LISTED), id_column="id",
                                        value_column="value", kind_column="variable",
                                        sort_column=sort_column, features=features,
                                        skipna=skipna, **options)
    got_keys, got_dtypes, got_table = result_table(got, count=KEYS)
    want_keys, want_dtypes, want_table = result_table(want, count=KEYS)
    want_keys, want_table = in_listed_order(want_keys, want_table, LISTED)
    got_keys, want_keys = ([list(map(repr, k)) for k in keys] for keys in (got_keys, want_keys))
    assert got_dtypes == want_dtypes
    assert got_keys == want_keys
    assert_same_bits(got_table, want_table)
    # Under skipna no window of "c" for that id; without skipna as many as of its other columns.
    of_longest = [v for i, v in zip(got_keys[0], got_keys[1]) if i == repr(longest)]
    if skipna:
        assert "'c'" not in of_longest and "'b'" in of_longest
    else:
        assert of_longest.count("'c'") == of_longest.count("'b'") > 0


# Float64 columns without missing values ("d", "e") read where they lie, beside one that
# misses a value in one row only ("a") and columns that are gathered ("b" int32, "c" float32
# with nulls, and for a pyarrow Table "f", float64 in two chunks).
IN_PLACE_LISTED = ["d", "c", "e", "a", "b", "f"]


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("sort", [None, "ordered"])
@pytest.mark.parametrize("skipna, features", [(True, None), (False, NO_MEDIAN)])
@pytest.mark.parametrize("form", ["size3", "size4-step2-min1"])
def test_columns_in_place_equal_melting_first(kind, sort, skipna, features, form):
    columns = wide_data("sorted", seed=len(form) + (sort is None), sort=sort)
    n = len(columns["id"])
    rng = np.random.default_rng(n)
    columns["d"] = rng.normal(size=n)
    columns["d"][[0, n // 2, n - 1]] = [-0.0, np.inf, 0.0]
    columns["e"] = -columns["d"][::-1].copy()
    columns["f"] = rng.normal(size=n)
    columns["a"][np.isnan(columns["a"])] = 1.5
    columns["a"][n // 3] = np.nan  # the one value missing from "a"
    frame = frame_of(kind, columns)
    if kind == "pyarrow":  # "f" in two chunks, cut inside a group
        import pyarrow as pa

        f = frame["f"].combine_chunks()
        frame = frame.set_column(frame.schema.get_field_index("f"), "f",
                                 pa.chunked_array([f[:n // 2 + 1], f[n // 2 + 1:]]))
    got_keys, got_table = assert_equal_melting_first(
        kind, frame, IN_PLACE_LISTED, ["id", "t"] if sort else ["id"], **FORMS[form],
        sort_column="t" if sort else None, features=features, skipna=skipna)
    # The windows of "a" hold a value fewer than those of "d" under skipna, as many without.
    length = got_table[:, (features or FEATURES).index("length")]
    held = {name: length[np.array(got_keys[1]) == repr(name)].sum() for name in ("a", "d", "e")}
    assert held["d"] == held["e"] > 0
    assert (held["a"] < held["d"]) if skipna else (held["a"] == held["d"])


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_a_columns_window_length_counts_its_own_values_present(kind):
    # One id, rows in time order; "x" misses its second value, "y" its fourth.
    nan = np.nan
    frame = frame_of(kind, {"id": np.zeros(5, np.int64), "t": np.arange(5),
                            "x": np.array([1.0, nan, 3.0, 4.0, 5.0], np.float32),
                            "y": np.array([1.0, 2.0, 3.0, nan, 5.0], np.float32)})
    got = result_table(movra_frames.extract_windows(
        frame, id_column="id", value_column=["x", "y"], sort_column="t", size=3,
        min_length=1, features=["length", "sum_values"]), count=KEYS)
    variables, starts = got[0][1], got[0][2]
    # Windows of 3 values present each, starting at each value present: "x" at t 0, 2, 3, 4.
    assert list(zip(variables, starts)) == [("x", 0), ("x", 2), ("x", 3), ("x", 4),
                                            ("y", 0), ("y", 1), ("y", 2), ("y", 4)]
    assert got[2][:, 0].tolist() == [3.0, 3.0, 2.0, 1.0, 3.0, 3.0, 2.0, 1.0]
    assert got[2][:, 1].tolist() == [8.0, 12.0, 9.0, 5.0, 6.0, 10.0, 8.0, 5.0]


def test_one_listed_value_column_equals_the_plain_form():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(wide_data("shuffled", seed=7, sort=True),
                         nan_to_null=True)
    options = dict(id_column="id", sort_column="t", period=4, every=2)
    got = movra_frames.extract_windows(frame, value_column=["c"], **options)
    plain = movra_frames.extract_windows(frame, value_column="c", **options)
    assert got["variable"].to_list() == ["c"] * plain.height
    assert got.drop("variable").equals(plain)


def test_empty_wide_frame_gives_the_melted_forms_empty_result():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"id": np.array([], np.int64), "t": np.array([], np.int64),
                          "a": [], "b": []})
    options = dict(id_column="id", sort_column="t", size=2, features=["mean"])
    got = movra_frames.extract_windows(frame, value_column=["a", "b"], **options)
    want = movra_frames.extract_windows(melted("pandas", frame, ["id", "t"], ["a", "b"]),
                                        value_column="value", kind_column="variable",
                                        **options)
    assert got.index.names == want.index.names == ["id", "variable", "window_start"]
    assert list(got.columns) == list(want.columns) and got.shape == (0, 2)


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("skipna, features", [(True, None), (False, NO_MEDIAN)])
@pytest.mark.parametrize("form", ["size3", "size4-step2-min1", "period3"])
def test_ids_out_of_time_order_among_ids_in_order_equal_melting_first(kind, skipna, features,
                                                                       form):
    # Ids in runs in time order, but for the two longest, one in reverse, the other shuffled
    # with ties: only those are sorted aside, in each value column, and the others read where
    # they lie.
    columns = wide_data("sorted", seed=len(form), sort="ordered")
    columns["d"] = np.random.default_rng(3).normal(size=len(columns["id"]))  # none missing
    t, ids = columns["t"], columns["id"]
    reverse, shuffle = np.argsort(np.bincount(ids), kind="stable")[-2:]
    t[ids == reverse] = t[ids == reverse][::-1]
    rows = np.flatnonzero(ids == shuffle)
    t[rows] = t[rows][0] + np.random.default_rng(4).integers(0, 3, size=len(rows))
    assert_equal_melting_first(kind, frame_of(kind, columns), ["d", "c", "a", "b"], ["id", "t"],
                               **FORMS[form], sort_column="t", features=features, skipna=skipna)


# Names of the value columns inline in a string view (up to 12 bytes) and beyond, not ASCII.
NAMED = {"a": "a", "b": "twelve bytes", "c": "thirteen byte", "d": "température ° très longue"}


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("size", [2, 50])  # 50: no id has a window
def test_the_variable_column_names_each_value_column_as_melting_does(kind, size):
    columns = wide_data("shuffled", seed=11, sort=True)
    columns["d"] = -columns["a"]
    columns = {NAMED.get(name, name): values for name, values in columns.items()}
    listed = [NAMED[name] for name in "dbca"]
    got_keys, _ = assert_equal_melting_first(kind, frame_of(kind, columns), listed, ["id", "t"],
                                             sort_column="t", size=size, features=["sum_values"])
    assert sorted(set(got_keys[1])) == (sorted(map(repr, listed)) if size == 2 else [])


WINDOW_REFUSALS = REFUSALS[:6] + [
    ({"value_column": ["a", "gap"], "skipna": False}, ValueError,
     "cannot take the median of id 2, value column 'gap', the window from 1: it holds a NaN "
     "among its 2 values (skipna=True leaves missing values out)"),
    # The ids in runs and in time order: the columns read where they lie, in one pass.
    ({"value_column": ["a", "gap"], "skipna": False, "id_column": "runs"}, ValueError,
     "cannot take the median of id 1, value column 'gap', the window from 2: it holds a NaN "
     "among its 2 values (skipna=True leaves missing values out)"),
    ({"value_column": ["a", "gap"], "skipna": False, "id_column": "runs", "sort_column": None},
     ValueError,
     "cannot take the median of id 1, value column 'gap', the window from 0: it holds a NaN "
     "among its 2 values (skipna=True leaves missing values out)"),
]


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("arguments, error, message", WINDOW_REFUSALS,
                         ids=["empty", "repeated", "id", "sort", "kind", "variable-id",
                              "median", "median-in-place", "median-by-position"])
def test_refusals_are_those_of_extract_frame(kind, arguments, error, message):
    frame = frame_of(kind, {"id": np.array([2, 1, 2]), "variable": np.array([1, 2, 3]),
                            "a": np.array([1.0, 2.0, 3.0]), "b": np.array([4.0, 5.0, 6.0]),
                            "t": np.array([3, 2, 1]), "gap": np.array([np.nan, 2.0, 3.0]),
                            "runs": np.array([1, 1, 2])})
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        movra_frames.extract_windows(frame, **{"id_column": "id", "sort_column": "t",
                                               "size": 2, **arguments})


def test_ranges_fill_blocks_of_rows_of_one_table():
    native = movra_frames._native
    values = np.array([1.0, -0.0, 4.0, np.nan, 2.5, 8.0, -3.0])
    starts, ends = np.array([0, 2, 1, 4]), np.array([3, 7, 5, 4])
    chosen = (5, 9, 1, 2)  # length, sum_values, mean, median
    whole = native.extract_ranges(values, starts, ends, features=chosen, skipna=True)
    table = native.float64_columns(6, len(chosen))
    for rows, ranges in ((slice(1, 3), slice(2, 4)), (slice(3, 5), slice(0, 2))):
        out = table[rows]
        assert native.extract_ranges(values, starts[ranges], ends[ranges], features=chosen,
                                     skipna=True, out=out) is out
    assert_same_bits(table[1:5], whole[[2, 3, 0, 1]])
    # No ranges into a table of no rows (whose columns NumPy lays at one place).
    empty = native.float64_columns(0, len(chosen))
    assert native.extract_ranges(values, starts[:0], ends[:0], features=chosen,
                                 out=empty).shape == (0, len(chosen))


@pytest.mark.parametrize("out, error, message", [
    (np.empty((2, 2)), TypeError, "out must be a writable two-dimensional float64 array whose "
     "columns are each contiguous (rows of numpy.empty((n, k), order='F')), not an array of "
     "float64 laid out so"),
    ([[0.0, 0.0]], TypeError, "out must be a writable two-dimensional float64 array whose "
     "columns are each contiguous (rows of numpy.empty((n, k), order='F')), not list"),
    (np.empty((3, 2), order="F"), ValueError,
     "out must have 2 rows (one a range) and 2 columns (one a feature), not 3 and 2"),
    (np.empty((2, 2), np.float32, order="F"), TypeError, "out must be a writable "
     "two-dimensional float64 array whose columns are each contiguous (rows of "
     "numpy.empty((n, k), order='F')), not an array of float32 laid out so"),
    ("values", ValueError, "out must not share memory with values"),
])
def test_out_is_refused_where_it_cannot_take_the_rows(out, error, message):
    values = np.arange(8.0)
    if isinstance(out, str):
        out = values[4:].reshape(2, 2, order="F")
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        movra_frames._native.extract_ranges(values, np.array([0, 1]), np.array([2, 3]),
                                            features=(0, 1), out=out)
