"""The native grouping of frame rows (movra_frames._grouping.group_frame) and extract_frame on it,
against groups gathered row by row in Python: ids of every common dtype, kinds, missing values,
a sort column with ties and missing keys, and every value dtype that converts exactly.

Needs pandas and polars (the GIL venvs of `make matrix` install them); skipped elsewhere.
"""

import math

import numpy as np
import pytest

import movra
from conftest import same_float

pd = pytest.importorskip("pandas", reason="pandas is not installed for this interpreter; the GIL "
                         "venvs of `make matrix` install it and run these tests")
pl = pytest.importorskip("polars", reason="polars is not installed for this interpreter; the GIL "
                         "venvs of `make matrix` install it and run these tests")

import movra_frames  # noqa: E402
from movra_frames import FEATURES, _grouping  # noqa: E402

ROWS = 400


def missing(x):
    return x is None or x is pd.NA or x is pd.NaT or (isinstance(x, float) and math.isnan(x))


def id_values(kind, rng):
    """ROWS ids of one kind, drawn from a few distinct ones (some missing where they can be)."""
    pick = rng.integers(0, 12, size=ROWS)
    if kind == "int64":
        return (pick * 1_000_003 - 5_000_000).astype(np.int64)  # wide span: NumPy's unique
    if kind == "int32 dense":
        return (pick - 3).astype(np.int32)
    if kind == "str":
        return [None if p == 11 else f"s{p % 7}{'x' * (p % 3)}" for p in pick]
    if kind == "categorical":
        return [f"c{p % 5}" for p in pick]
    if kind == "datetime":
        return np.datetime64("2024-01-01", "ns") + pick.astype("timedelta64[h]")
    if kind == "float":
        return [math.nan if p == 11 else p * 0.5 - 1 for p in pick]
    raise AssertionError(kind)


def series_of(library, name, values, kind=None):
    if library == "pandas":
        if kind == "categorical":
            return pd.Series(pd.Categorical(values), name=name)
        return pd.Series(values, name=name)
    if kind == "categorical":
        return pl.Series(name, values, dtype=pl.Categorical)
    if kind == "float":
        return pl.Series(name, values, dtype=pl.Float64, nan_to_null=True)
    return pl.Series(name, values, strict=False)


def python_groups(ids, kinds, values, times, skipna):
    """{(id, kind): [values]} gathered row by row, rows of a group ordered stably by time with
    missing times last, missing values dropped with skipna (NaN otherwise)."""
    rows = list(range(len(ids)))
    if times is not None:
        rows.sort(key=lambda r: (missing(times[r]), 0 if missing(times[r]) else times[r]))
    groups = {}
    for r in rows:
        key = ("<missing>" if missing(ids[r]) else ids[r],
               None if kinds is None else ("<missing>" if missing(kinds[r]) else kinds[r]))
        value = values[r]
        if missing(value):
            if skipna:
                groups.setdefault(key, [])
                continue
            value = math.nan
        groups.setdefault(key, []).append(float(value))
    return groups


def as_key(x):
    if missing(x):
        return "<missing>"
    return x.item() if isinstance(x, np.generic) else x


def as_python(column):
    return [as_key(x) for x in (column.to_list() if hasattr(column, "to_list") else column)]


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("id_kind", ["int64", "int32 dense", "str", "categorical", "datetime",
                                     "float"])
@pytest.mark.parametrize("with_kind", [False, True], ids=["ids", "ids-and-kinds"])
@pytest.mark.parametrize("sort", [None, "int", "float", "datetime"])
@pytest.mark.parametrize("skipna", [True, False])
def test_groups_equal_the_rows_gathered_in_python(library, id_kind, with_kind, sort, skipna):
    rng = np.random.default_rng(hash((id_kind, with_kind, sort, skipna)) % 2**32)
    ids = id_values(id_kind, rng)
    kinds = [None if k == 3 else "abc"[k % 3] for k in rng.integers(0, 4, size=ROWS)]
    values = rng.normal(size=ROWS).tolist()
    for r in rng.integers(0, ROWS, size=20):
        values[r] = None
    times = None
    if sort == "int":
        times = rng.integers(0, 5, size=ROWS).tolist()  # many ties
    elif sort == "float":
        times = [math.nan if t == 5 else t * 0.25 for t in rng.integers(0, 6, size=ROWS)]
    elif sort == "datetime":
        times = [None if t == 5 else np.datetime64("2024-03-01", "ns") + np.timedelta64(int(t), "s")
                 for t in rng.integers(0, 6, size=ROWS)]

    id_column = series_of(library, "id", ids, id_kind)
    value_column = series_of(library, "value", values)
    kind_column = series_of(library, "kind", kinds) if with_kind else None
    if sort == "datetime":
        time_column = (pd.Series(pd.to_datetime(times), name="time") if library == "pandas"
                       else pl.Series("time", times, dtype=pl.Datetime("ns")))
    elif sort == "float" and library == "polars":
        time_column = pl.Series("time", times, dtype=pl.Float64)
    else:
        time_column = None if times is None else series_of(library, "time", times)

    grouped, offsets, keys = _grouping.group_frame(
        library, id_column, value_column, kinds=kind_column, sort_by=time_column, skipna=skipna)

    id_list = as_python(id_column)
    kind_list = as_python(kind_column) if with_kind else None
    time_list = None if time_column is None else [
        None if t == "<missing>" else t for t in as_python(time_column)]
    value_list = [None if v == "<missing>" else v for v in as_python(value_column)]
    want = python_groups(id_list, kind_list, value_list, time_list, skipna)

    got_keys = list(zip(as_python(keys[0]),
                        as_python(keys[1]) if with_kind else [None] * len(keys[0])))
    assert sorted(got_keys, key=repr) == sorted(want, key=repr)
    assert len(got_keys) == len(offsets) - 1
    for key, a, b in zip(got_keys, offsets[:-1], offsets[1:]):
        got = grouped[a:b].tolist()
        assert len(got) == len(want[key]) and all(map(same_float, got, want[key])), key
    # Ascending keys, missing ones last, as the libraries sort them.
    if id_kind not in ("categorical",):
        present = [k for k, _ in got_keys if k != "<missing>"]
        assert present == sorted(present)
        assert all(k == "<missing>" for k, _ in got_keys[len(present):])
    assert keys[0].dtype == id_column.dtype


# Frames by id in time order within each id are grouped already: the value column itself is the
# buffer, and the keys the sort keys, after one pass that checks their order.
@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("times, in_place", [
    ([0, 1, 1, 5, -3, -3, 2, 7, 9], True),  # ties
    ([0, 1, 5, None, -3, None, 2, 7, 9], True),  # missing times last in their id
    ([0, 1, 2, 5, -3, -4, 2, 7, 9], False),  # one id falls
    ([None, 1, 2, 5, -3, 0, 2, 7, 9], False),  # a missing time first
    ([0, 1, 2, 5, 6, 7, 2, 7, 9], True),  # in order within each id, not across them
])
def test_ids_in_runs_and_times_in_order_take_the_column_as_it_is(library, times, in_place):
    ids = [1, 1, 1, 1, 4, 4, 6, 6, 6]
    values = [float(v) for v in range(9, 0, -1)]
    stamps = [None if t is None else np.datetime64("2024-01-01", "ns") + np.timedelta64(t, "s")
              for t in times]
    time_column = (pd.Series(pd.to_datetime(stamps), name="time") if library == "pandas"
                   else pl.Series("time", stamps, dtype=pl.Datetime("ns")))
    value_column = series_of(library, "value", values)
    sort_keys = []
    grouped, offsets, keys = _grouping.group_frame(
        library, series_of(library, "id", ids), value_column, sort_by=time_column,
        sort_keys=sort_keys)
    want = python_groups(ids, None, values, [None if t is None else t for t in times], True)
    assert as_python(keys[0]) == [1, 4, 6]
    assert [grouped[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == \
        [want[(i, None)] for i in (1, 4, 6)]
    assert np.shares_memory(grouped, value_column.to_numpy()) == in_place
    # The sort keys in buffer order, missing ones as the smallest int64.
    order = sorted(range(9), key=lambda r: (ids[r], times[r] is None, times[r] or 0))
    assert sort_keys[0].tolist() == [np.iinfo(np.int64).min if times[r] is None else
                                     stamps[r].astype(np.int64) for r in order]


# Frames by id whose times fall within some ids only: those ids are sorted into a buffer of their
# own and the others are read from the value column in place. Each layout: the ids' lengths, the
# ids whose times are shuffled (with ties; the values tell their order), and what else it holds.
ASIDE_LAYOUTS = {
    "none out of order": ([4, 1, 7, 6], [], {}),
    "one": ([4, 1, 7, 6], [2], {}),
    "all": ([5, 2, 7, 3], [0, 1, 2, 3], {}),
    "the first and the last": ([6, 3, 1, 8], [0, 3], {}),
    "beside ids of one row": ([1, 9, 1, 9, 1], [1, 3], {}),
    "missing times": ([6, 7, 5], [1], {"missing times": [1, 2]}),
    "missing values": ([6, 7, 5], [0, 1], {"missing values": [0, 2]}),
    "kinds": ([6, 7, 5], [1], {"kinds": True}),
    # Times falling at every step are reversed, not sorted: with a tie they are sorted.
    "newest first": ([6, 2, 7, 5], [0, 1, 2, 3], {"newest first": [0, 1, 2, 3], "tie": [2]}),
    "newest first, kinds": ([6, 7, 5], [0, 1, 2], {"newest first": [0, 1, 2], "kinds": True}),
}


def aside_frame(library, sort, layout, rng):
    lengths, falling, extra = layout
    ids, times, values, kinds = [], [], [], []
    for g, n in enumerate(lengths):
        t = list(range(0, 2 * n, 2))
        if g in falling:
            t = rng.integers(0, 3, size=n).tolist()  # ties
            t[-1] = -1  # below the first: the id does fall
        if g in extra.get("newest first", []):
            t = list(range(2 * n, 0, -2))
        if g in extra.get("tie", []):
            t[2] = t[1]
        if g in extra.get("missing times", []):
            t[-2 if g in falling else -1] = None  # first among shuffled ones; last in order
        ids += [10 * g + 3] * n
        times += t
        values += rng.normal(size=n).tolist()
        kinds += ["ab"[k % 2] for k in range(n)]
        if g in extra.get("missing values", []):
            values[-2] = math.nan
    if sort == "datetime":
        stamps = [None if t is None else np.datetime64("2024-01-01", "ns") + np.timedelta64(t, "s")
                  for t in times]
        time_column = (pd.Series(pd.to_datetime(stamps), name="time") if library == "pandas"
                       else pl.Series("time", stamps, dtype=pl.Datetime("ns")))
    else:
        floats = [math.nan if t is None else t * 0.5 for t in times]
        time_column = (pd.Series(floats, name="time") if library == "pandas"
                       else pl.Series("time", floats, dtype=pl.Float64))
    columns = {"id": ids, "value": values, "kind": kinds}
    frame = (pd.DataFrame(columns) if library == "pandas"
             else pl.DataFrame(columns, schema_overrides={"value": pl.Float64}))
    frame = (frame.assign(time=time_column) if library == "pandas"
             else frame.with_columns(time_column))
    return frame, ids, values, times, kinds if extra.get("kinds") else None


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("sort", ["datetime", "float"])
@pytest.mark.parametrize("layout", list(ASIDE_LAYOUTS))
def test_ids_out_of_order_are_sorted_aside_and_the_rest_read_in_place(library, sort, layout):
    from movra_frames import _pipeline

    rng = np.random.default_rng(len(layout))
    frame, ids, values, times, kinds = aside_frame(library, sort, ASIDE_LAYOUTS[layout], rng)
    kind_column = "kind" if kinds is not None else None
    call = _pipeline.checked(frame, id_column="id", value_column="value", sort_column="time",
                             kind_column=kind_column, features=None, skipna=True)
    series = _pipeline.grouped(call)
    falling = ASIDE_LAYOUTS[layout][1]
    if kinds is None:  # the column is the buffer, the ids out of order lie aside
        assert np.shares_memory(series.values, frame["value"].to_numpy())
        assert (series.aside is None) == (not falling)
        if falling:
            assert series.aside[2].tolist() == falling

    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        sort_column="time", kind_column=kind_column)
    rows = result.to_dicts() if library == "polars" else result.reset_index().to_dict("records")
    want = python_groups(ids, kinds, values, times, skipna=True)
    assert sorted(want) == [(row["id"], row.get("kind")) for row in rows]
    for row in rows:
        series_values = np.array(want[(row["id"], row.get("kind"))])
        core = movra.extract_features([{"s": series_values}])[0]["s"]
        assert all(same_float(row[name], core[name]) for name in FEATURES), row["id"]


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_the_first_id_whose_median_fails_is_named_though_it_lies_aside(library):
    frame, *_ = aside_frame(library, "datetime", ([3, 4, 2], [1], {"missing values": [1, 2]}),
                            np.random.default_rng(0))
    with pytest.raises(ValueError, match=r"cannot take the median of id 13: it holds a NaN "
                                         r"among its 4 values \(skipna=True leaves"):
        movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                   sort_column="time", skipna=False)


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_extract_frame_equals_one_core_call_per_group(library):
    rng = np.random.default_rng(5)
    ids = id_values("str", rng)
    ids = ["z" if i is None else i for i in ids]
    values = rng.normal(size=ROWS)
    times = rng.integers(0, 4, size=ROWS)
    frame = (pd.DataFrame if library == "pandas" else pl.DataFrame)(
        {"id": ids, "time": times, "value": values})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        sort_column="time")
    want = python_groups(ids, None, values.tolist(), times.tolist(), skipna=False)
    rows = result.to_dicts() if library == "polars" else result.reset_index().to_dict("records")
    assert [row["id"] for row in rows] == sorted(k for k, _ in want)
    for row in rows:
        series = np.array(want[(row["id"], None)])
        core = movra.extract_features([{"s": series}])[0]["s"]
        assert all(same_float(row[name], core[name]) for name in FEATURES)


# Integer and datetime ids come back from the numbers of their codes (not from the frame's rows):
# each dtype must survive the round trip, with the ids in runs and shuffled, dense and spread
# wide (NumPy's unique), at the extremes of the dtype.
KEY_DTYPES = {
    "pandas": ["int8", "uint8", "int16", "uint16", "uint32", "int64", "datetime64[s]",
               "datetime64[ns]"],
    "polars": ["Int8", "UInt8", "Int16", "UInt32", "UInt64", "Int64", "Date", "Datetime[ms]",
               "Datetime[us, Europe/Berlin]"],
}


def key_column(library, dtype, numbers):
    if library == "pandas":
        if dtype.startswith("datetime64"):
            return pd.Series(numbers.astype(np.int64).view(dtype), name="id")
        return pd.Series(numbers.astype(dtype), name="id")
    polars_dtype = {"Date": pl.Date, "Datetime[ms]": pl.Datetime("ms"),
                    "Datetime[us, Europe/Berlin]": pl.Datetime("us", "Europe/Berlin")}.get(
        dtype) or getattr(pl, dtype)
    physical = pl.Series("id", numbers.astype(np.int64))
    if polars_dtype == pl.Date:
        physical = physical.cast(pl.Int32)
    return physical.cast(polars_dtype)


def key_extremes(library, dtype):
    """The smallest and largest number an id of `dtype` holds (within int64, datetimes within
    what their units reach)."""
    numpy_name = dtype.lower() if library == "polars" else dtype
    if numpy_name == "date":  # days
        return -(10**5), 10**5
    if numpy_name.startswith("datetime"):
        return -(10**9), 10**9
    info = np.iinfo(numpy_name)
    return int(info.min), int(min(info.max, np.iinfo(np.int64).max))


@pytest.mark.parametrize("library, dtype",
                         [(lib, d) for lib in KEY_DTYPES for d in KEY_DTYPES[lib]])
@pytest.mark.parametrize("layout", ["runs", "shuffled", "wide"])
def test_number_ids_keep_their_dtype_and_values(library, dtype, layout):
    low, high = key_extremes(library, dtype)
    if layout == "wide":  # a span far wider than the rows
        distinct = np.array(sorted({low, low + 1, 0, high - 1, high}), dtype=np.int64)
    else:
        distinct = np.arange(max(low, -20), min(high, 20) + 1, dtype=np.int64)
    numbers = np.repeat(distinct, 3)
    if layout != "runs":
        numbers = np.random.default_rng(2).permutation(numbers)
    ids = key_column(library, dtype, numbers)
    values = series_of(library, "v", np.arange(len(numbers), dtype=np.float64))
    grouped, offsets, keys = _grouping.group_frame(library, ids, values)
    id_list = as_python(ids)
    want = sorted(set(id_list))
    assert keys[0].dtype == ids.dtype
    assert as_python(keys[0]) == want
    for g, key in enumerate(want):
        rows = [float(r) for r, k in enumerate(id_list) if k == key]
        assert grouped[offsets[g]:offsets[g + 1]].tolist() == rows


# --- value dtypes ------------------------------------------------------------------------------

EXACT = [
    ("float16", np.float16), ("float32", np.float32), ("int8", np.int8), ("int16", np.int16),
    ("int32", np.int32), ("uint8", np.uint8), ("uint16", np.uint16), ("uint32", np.uint32),
    ("int64", np.int64), ("uint64", np.uint64),
]


@pytest.mark.parametrize("name, dtype", EXACT, ids=[name for name, _ in EXACT])
@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("shuffled", [False, True])
def test_values_of_every_exact_dtype_convert_once(library, name, dtype, shuffled):
    numbers = np.array([3, 1, 2, 0, 7, 5, 100, 6], dtype=dtype)
    if np.dtype(dtype).kind == "f":
        numbers[1] = np.array(-0.0, dtype=dtype)
        numbers[2] = np.array(np.inf, dtype=dtype)
        numbers[3] = np.finfo(dtype).smallest_subnormal
    ids = np.array([1, 0, 1, 0, 1, 0, 1, 0] if shuffled else [0, 0, 0, 0, 1, 1, 1, 1])
    id_column = series_of(library, "id", ids)
    value_column = series_of(library, "v", numbers)
    grouped, offsets, _ = _grouping.group_frame(library, id_column, value_column)
    want = [numbers[ids == 0].astype(np.float64), numbers[ids == 1].astype(np.float64)]
    assert offsets.tolist() == [0, 4, 8]
    for g in range(2):
        got = grouped[offsets[g]:offsets[g + 1]]
        assert got.dtype == np.float64 and got.view(np.uint64).tolist() == \
            want[g].view(np.uint64).tolist()


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("dtype, value, text", [
    (np.int64, 2**53 + 1, "9007199254740993"),
    (np.int64, -(2**63), None),  # -2^63 is a double
    (np.int64, 2**63 - 1, "9223372036854775807"),
    (np.uint64, 2**64 - 1, "18446744073709551615"),
    (np.uint64, 2**60, None),
])
def test_64_bit_integers_that_would_round_are_refused(library, dtype, value, text):
    numbers = np.array([1, value, 2], dtype=dtype)
    if text is None:
        grouped, _, _ = _grouping.group_frame(
            library, series_of(library, "id", [0, 0, 1]), series_of(library, "v", numbers))
        assert grouped.tolist() == [1.0, float(value), 2.0]
        return
    with pytest.raises(TypeError) as caught:
        _grouping.group_frame(library, series_of(library, "id", [0, 0, 1]),
                              series_of(library, "v", numbers), value_name="v")
    assert str(caught.value) == (
        f"column 'v' holds {text}, which float64 cannot hold exactly (convert the column to "
        "float64 yourself if rounding is acceptable)")


def nullable_column(name):
    if "pyarrow" in name:
        pytest.importorskip("pyarrow", reason="pyarrow is not installed for this interpreter")
    make = {
        "pandas Float64": lambda: pd.Series(pd.array([1.5, None, -0.0, 4.0], dtype="Float64")),
        "pandas Int32": lambda: pd.Series(pd.array([1, None, 0, 4], dtype="Int32")),
        "pandas double[pyarrow]": lambda: pd.Series([1.5, None, -0.0, 4.0],
                                                    dtype="double[pyarrow]"),
        "pandas int64[pyarrow]": lambda: pd.Series([1, None, 0, 4], dtype="int64[pyarrow]"),
        "polars Float32": lambda: pl.Series("v", [1.5, None, -0.0, 4.0], dtype=pl.Float32),
        "polars Int64": lambda: pl.Series("v", [1, None, 0, 4], dtype=pl.Int64),
    }
    return make[name]()


@pytest.mark.parametrize("name", ["pandas Float64", "pandas Int32", "pandas double[pyarrow]",
                                  "pandas int64[pyarrow]", "polars Float32", "polars Int64"])
@pytest.mark.parametrize("skipna", [True, False])
def test_masked_values_are_missing(name, skipna):
    column = nullable_column(name)
    library = name.split()[0]
    ids = series_of(library, "id", [1, 0, 1, 0])
    grouped, offsets, _ = _grouping.group_frame(library, ids, column, skipna=skipna)
    first = [math.nan if missing(v) else float(v) for v in column.to_list()]  # null as NaN
    want0 = [first[1], first[3]]
    want1 = [first[0], first[2]]
    if skipna:
        want0 = [x for x in want0 if not math.isnan(x)]
    got0 = grouped[offsets[0]:offsets[1]].tolist()
    got1 = grouped[offsets[1]:offsets[2]].tolist()
    assert all(map(same_float, got0, want0)) and len(got0) == len(want0)
    assert all(map(same_float, got1, want1)) and len(got1) == len(want1)


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_boolean_and_text_values_are_refused(library):
    for values, dtype in (([True, False], "bool"), (["a", "b"], None)):
        with pytest.raises(TypeError, match=r"^column 'v' must hold real numbers \(floats or "
                                            r"integers\), not "):
            _grouping.group_frame(library, series_of(library, "id", [0, 1]),
                                  series_of(library, "v", values), value_name="v")


@pytest.mark.parametrize("counts", [(7, 5), (2**40, 2**40)], ids=["small", "product past int64"])
def test_id_kind_pairs_are_numbered_in_their_order(counts):
    # Counts whose product passes int64 (frames of more than about 3*10^9 rows) take another way
    # to the same numbers: the rank of each row's pair among the pairs present.
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 7, size=ROWS)
    kind_codes = rng.integers(0, 5, size=ROWS)
    pairs = sorted(set(zip(codes.tolist(), kind_codes.tolist())))
    rank = {pair: number for number, pair in enumerate(pairs)}
    got, groups = _grouping._pair_codes(codes, counts[0], kind_codes, counts[1])
    assert groups == len(pairs)
    assert got.tolist() == [rank[pair] for pair in zip(codes.tolist(), kind_codes.tolist())]


def categorical_ids(library, case, token):
    """(ids of each row, the id column, the expected order of the keys): categories named with
    `token` so that no other test registered them first; their physical order (polars) or
    category order (pandas) unlike the order of their values."""
    names = [f"{token}-{letter}" for letter in "dcba"]
    rows = [names[i] for i in (2, 0, 3, 2, 1, 0, 3)]
    categories = names + [f"{token}-zz"]  # the last one no row uses
    if case == "nulls":
        rows[1] = rows[4] = None
    elif case == "only nulls":
        rows = [None] * 4
    elif case == "far more categories than rows":
        categories = [f"{token}-{k:05d}" for k in range(3000)] + names
    present = {r for r in rows if r is not None}
    if library == "pandas":
        column = pd.Series(pd.Categorical(rows, categories=categories), name="id")
        order = [c for c in categories if c in present]  # pandas orders by its categories
    else:
        pl.Series(categories).cast(pl.Categorical)  # registers them in this order
        column = pl.Series("id", rows, dtype=pl.String).cast(pl.Categorical)
        order = sorted(present)  # polars ranks by value
    if None in rows:
        order.append("<missing>")
    return rows, column, order


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("case", ["unused categories", "nulls", "only nulls",
                                  "far more categories than rows"])
def test_categorical_ids_come_in_their_order_with_missing_last(library, case):
    token = f"{library}-{case}".replace(" ", "_")
    rows, column, order = categorical_ids(library, case, token)
    values = [float(v) for v in range(len(rows))]
    value_column = series_of(library, "value", values)
    grouped, offsets, keys = _grouping.group_frame(library, column, value_column)
    assert as_python(keys[0]) == order
    want = python_groups(rows, None, values, None, skipna=True)
    got = [grouped[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])]
    assert got == [want[(key, None)] for key in order]


def test_many_categorical_ids_in_shuffled_rows_come_in_order_of_their_values():
    # Enough categories present (from 2^15 on) that their values are sorted on the pool, over
    # rows of several chunks of the passes, with nulls and registered categories no row uses.
    rng = np.random.default_rng(5)
    names = [f"many-{k * 7919 % 36_000:05d}{'x' * (k % 5)}" for k in range(36_000)]
    pl.Series(names[::-1] + ["many-unused"]).cast(pl.Categorical)  # physical order unlike values
    picks = rng.permutation(np.concatenate([np.arange(36_000), rng.integers(0, 36_000, 30_000)]))
    rows = [None if k % 997 == 0 else names[k] for k in picks]
    values = rng.normal(size=len(rows))
    grouped, offsets, keys = _grouping.group_frame(
        "polars", pl.Series("id", rows, dtype=pl.String).cast(pl.Categorical), pl.Series(values))
    order = sorted({r for r in rows if r is not None})
    assert keys[0].dtype == pl.Categorical and as_python(keys[0]) == order + ["<missing>"]
    rank = {name: k for k, name in enumerate(order)}
    codes = np.array([len(order) if r is None else rank[r] for r in rows])
    assert np.array_equal(offsets, np.cumsum([0, *np.bincount(codes)]))
    assert np.array_equal(grouped, values[np.argsort(codes, kind="stable")])


def sorted_categorical_rows(case):
    """(rows, the Categorical column) of rows in runs, sorted, their categories registered in the
    order of their values (one more row of the first after them: "a category in two runs"); or
    registered against it, the rows sorted ("registered in reverse": their numbers fall) or in
    the order of the numbers ("rows in the order of registration").
    The column is cast after the categories, and sliced from them (polars forgets categories no
    live series holds)."""
    names = [f"runs-{case.replace(' ', '_')}-{k:03d}{'x' * (k % 3)}" for k in range(40)]
    reverse = case in ("registered in reverse", "rows in the order of registration")
    registered = names[::-1] if reverse else names
    in_rows = registered if case == "rows in the order of registration" else names
    rows = [name for k, name in enumerate(in_rows) for _ in range(1 + k % 4)]
    if case == "a category in two runs":
        rows.append(names[0])
    column = pl.Series("id", registered + rows, dtype=pl.String).cast(pl.Categorical)
    return rows, column[len(names):]


@pytest.mark.parametrize("case", ["registered in order", "registered in reverse",
                                  "rows in the order of registration", "a category in two runs"])
def test_polars_categorical_ids_in_sorted_runs_are_grouped_by_their_runs(case):
    # Only physical numbers that never fall, each category one run, with values that ascend as
    # the numbers do, are their own groups without codes; the others take the codes.
    rows, column = sorted_categorical_rows(case)
    values = [float(v) for v in range(len(rows))]
    runs = _grouping._run_finder("polars", column)()
    assert (runs is not None) == (case == "registered in order")
    grouped, offsets, keys = _grouping.group_frame("polars", column, pl.Series(values))
    order = sorted(set(rows))
    assert keys[0].dtype == pl.Categorical and keys[0].name == "id"
    assert as_python(keys[0]) == order
    want = python_groups(rows, None, values, None, skipna=True)
    assert [grouped[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == [
        want[(key, None)] for key in order]


@pytest.mark.parametrize("form", ["sort column", "wide", "wide with a sort column"])
def test_polars_categorical_ids_in_sorted_runs_equal_string_ids(form):
    # Sort keys out of order within some ids, and several value columns: the same frame as the
    # one with String ids, bit for bit.
    rows, column = sorted_categorical_rows("registered in order")
    rng = np.random.default_rng(3)
    frame = pl.DataFrame({"id": column, "time": rng.integers(0, 3, len(rows)),
                          "a": rng.normal(size=len(rows)), "b": rng.normal(size=len(rows))})
    sort = None if form == "wide" else "time"
    value = ["a", "b"] if form.startswith("wide") else "a"
    got = movra_frames.extract_frame(frame, id_column="id", value_column=value, sort_column=sort)
    want = movra_frames.extract_frame(frame.with_columns(pl.col("id").cast(pl.String)),
                                      id_column="id", value_column=value, sort_column=sort)
    assert got["id"].dtype == pl.Categorical
    got = got.with_columns(pl.col("id").cast(pl.String))
    assert got.schema == want.schema and len(got) == len(want)
    for name in got.columns:
        if got[name].dtype == pl.Float64:
            assert all(map(same_float, got[name].to_list(), want[name].to_list())), name
        else:
            assert got[name].to_list() == want[name].to_list(), name


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]"])
def test_pandas_string_keys_keep_their_dtype_and_missing_value(dtype):
    rows = ["b", None, "a", "b", "é", "", None, "a"]
    column = pd.Series(rows, name="id").astype(dtype)
    _, offsets, keys = _grouping.group_frame("pandas", column, pd.Series(np.arange(8.0)))
    assert keys[0].dtype == column.dtype and keys[0].name == "id"
    present = sorted({r for r in rows if r is not None})
    assert keys[0].iloc[:-1].tolist() == present
    assert keys[0].iloc[-1] is column.iloc[1]  # pandas' own missing value: NaN or NA
    assert np.diff(offsets).tolist() == [1, 2, 2, 1, 2]


@pytest.mark.parametrize("dtype", [pl.String, pl.Binary])
@pytest.mark.parametrize("chunks", [1, 3])
def test_polars_string_keys_keep_their_dtype_name_and_missing_value(dtype, chunks):
    # Inline and out-of-line views, an empty string, bytes above 0x7F; with several chunks the
    # ids are exported chunk by chunk.
    rows = ["b", None, "a string of more than twelve bytes", "b", "é", "", None, "a"]
    column = pl.Series("sym", rows, dtype=pl.String).cast(dtype)
    if chunks > 1:
        column = pl.concat([column[:3], column[3:5], column[5:]], rechunk=False)
        assert column.n_chunks() == chunks
    _, offsets, keys = _grouping.group_frame("polars", column, pl.Series(np.arange(8.0)))
    assert keys[0].dtype == dtype and keys[0].name == "sym"
    present = sorted({r for r in rows if r is not None}, key=lambda r: r.encode())
    want = present if dtype == pl.String else [r.encode() for r in present]
    assert keys[0].to_list() == want + [None]
    assert np.diff(offsets).tolist() == [1, 1, 1, 2, 1, 2]
