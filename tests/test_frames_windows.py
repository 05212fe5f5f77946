"""movra_frames.extract_windows on pandas and polars frames: every window's row equals extract_frame
on that window's rows, cut out in Python from the frame's rows, bit for bit; the window's keys and
bounds are the ones the cut says."""

import datetime
import math

import numpy as np
import pytest

import movra_frames
from test_frames import _library, flat
from test_frames_native import bits_equal

FEATURES = movra_frames.FEATURES


@pytest.fixture(params=["pandas", "polars"])
def library(request):
    return request.param, _library(request.param)


# ---------------------------------------------------------------------------------------------
# Frames of several layouts, as plain rows (id, kind, time, value)


def rows_of(layout, seed=0):
    rng = np.random.default_rng(seed)
    lengths = {1: 23, 2: 1, 3: 12, 5: 40, 8: 4}
    if layout == "gaps":  # long enough for windows to run side by side
        lengths = {1: 260, 2: 1, 3: 90, 5: 3, 8: 150}
    rows = []
    for ident, n in lengths.items():
        steps = rng.choice([1, 1, 2, 3, 9], size=n) if "ties" not in layout else \
            rng.choice([0, 0, 1], size=n)
        if layout == "gaps":  # bursts of ties, uneven steps, and a gap longer than any period
            steps = rng.choice([0, 0, 1, 1, 2, 4], size=n)
            steps[rng.random(n) < 0.02] = 70
        times = np.cumsum(steps) + int(rng.integers(-20, 20))
        values = rng.normal(scale=10.0 ** rng.integers(-3, 6), size=n)
        values[rng.random(n) < 0.05] = -0.0
        for t, v in zip(times.tolist(), values.tolist()):
            kind = "x" if layout != "kinds" else str(rng.choice(["x", "y"]))
            rows.append([ident, kind, t, v])
    if layout in ("missing", "sorted-missing", "runs-missing"):
        for row in rows[::5]:
            row[3] = math.nan
    if layout.startswith("runs-"):  # ids in runs, some of them out of time order
        by_id = {}
        for row in rows:
            by_id.setdefault(row[0], []).append(row)
        for ident in (1, 5):
            if layout == "runs-ties":  # shuffled: ties then keep the frame's order
                by_id[ident] = [by_id[ident][i] for i in rng.permutation(len(by_id[ident]))]
            else:
                by_id[ident].reverse()
        rows = [row for group in by_id.values() for row in group]
    if layout in ("shuffled", "ties", "kinds", "missing"):
        rows = [rows[i] for i in rng.permutation(len(rows))]
    if layout == "interleaved":  # one row of each id in turn
        by_id = {}
        for row in rows:
            by_id.setdefault(row[0], []).append(row)
        rows = [r for turn in range(max(map(len, by_id.values())))
                for group in by_id.values() if turn < len(group) for r in group[turn:turn + 1]]
    return rows


def frame_of(library, rows, *, datetimes=False):
    name, module = library
    columns = {"id": [r[0] for r in rows], "kind": [r[1] for r in rows],
               "time": [r[2] for r in rows], "value": [r[3] for r in rows]}
    if datetimes:  # minutes from 2024-01-01
        start = datetime.datetime(2024, 1, 1)
        columns["time"] = [start + datetime.timedelta(minutes=t) for t in columns["time"]]
    if name == "polars":
        import polars as pl

        frame = module.DataFrame(columns)
        return frame.with_columns(pl.col("value").fill_nan(None)) if datetimes else frame
    return module.DataFrame(columns)


# ---------------------------------------------------------------------------------------------
# The cut in Python


def series_of(rows, sort, kinds, skipna):
    """{(id, kind): rows in series order}, keys in ascending order."""
    groups = {}
    for row in rows:
        groups.setdefault((row[0], row[1] if kinds else None), []).append(row)
    out = {}
    for key in sorted(groups):
        members = sorted(groups[key], key=lambda r: r[2]) if sort else groups[key]
        out[key] = [r for r in members if not (skipna and math.isnan(r[3]))]
    return out


def windows_by_cut(series, form, sort):
    """[(key, rows of the window, start, end)] in order of key, then start."""
    out = []
    for key, members in series.items():
        if "size" in form:
            size, step = form["size"], form.get("step", 1)
            least = form.get("min_length", size)
            for s in range(0, len(members), step):
                cut = members[s:s + size]
                if len(cut) >= least:
                    bounds = (cut[0][2], cut[-1][2]) if sort else (s, s + len(cut) - 1)
                    out.append((key, cut, *bounds))
            continue
        period, every = form["period"], form.get("every")
        closed = form.get("closed", "left" if every else "right")
        left = closed in ("left", "both")
        right = closed in ("right", "both")
        inside = lambda t, lo, hi: (t >= lo if left else t > lo) and (t <= hi if right else t < hi)
        if every is None:
            intervals = [(r[2] - period, r[2]) for r in members]
        else:
            first = members[0][2] // every if members else 0
            intervals = [(k * every, k * every + period) for k in
                         range(first, members[-1][2] // every + 1)] if members else []
        for lo, hi in intervals:
            cut = [r for r in members if inside(r[2], lo, hi)]
            if cut:
                out.append((key, cut, lo, hi))
    return out


def check(library, rows, form, *, sort=True, kinds=False, skipna=True, features=None,
          datetimes=False):
    name, _ = library
    df = frame_of(library, rows, datetimes=datetimes)
    options = dict(id_column="id", value_column="value", features=features, skipna=skipna)
    if sort:
        options["sort_column"] = "time"
    if kinds:
        options["kind_column"] = "kind"
    window_form = dict(form)
    if datetimes:
        for option in ("period", "every"):
            if option in window_form:
                window_form[option] = datetime.timedelta(minutes=window_form[option])
    got = flat(movra_frames.extract_windows(df, **options, **window_form))
    cut = windows_by_cut(series_of(rows, sort, kinds, skipna), form, sort)

    # Every window's rows as one series of a stacked frame, in their order.
    stacked = frame_of(library, [[w, "x", 0, r[3]] for w, (_, members, _, _) in enumerate(cut)
                                 for r in members])
    want = movra_frames.extract_frame(stacked, id_column="id", value_column="value",
                                      features=features, skipna=skipna)
    names = list(FEATURES) if features is None else list(features)
    table = np.column_stack([np.asarray(got[f], dtype=np.float64) for f in names]) \
        if len(got) else np.empty((0, len(names)))
    assert bits_equal(table.reshape(len(cut), len(names)),
                      np.asarray(want[names] if name == "pandas" else want.select(names)
                                 .to_numpy()).reshape(len(cut), len(names)))
    assert list(got["id"]) == [key[0] for key, *_ in cut]
    if kinds:
        assert list(got["kind"]) == [key[1] for key, *_ in cut]
    bounds = [np.asarray(got[c]) for c in ("window_start", "window_end")]
    if datetimes:
        start = np.datetime64("2024-01-01")
        bounds = [((b.astype("M8[us]") - start) // np.timedelta64(1, "m")) for b in bounds]
    assert [b.tolist() for b in bounds] == [[w[2] for w in cut], [w[3] for w in cut]]
    return got


FORMS = [
    {"size": 3},
    {"size": 4, "step": 2, "min_length": 1},  # windows at the ends, cut short
    {"size": 5, "step": 5},
    {"size": 30, "min_length": 2},  # longer than most series
    {"size": 1},
    {"period": 3},
    {"period": 5, "closed": "both"},
    {"period": 6, "every": 3},
    {"period": 2, "every": 5, "closed": "right"},
    {"period": 30},  # windows of a few to a few dozen rows, sliding by uneven steps
    {"period": 40, "closed": "left"},  # empty after a gap: the row itself is left out
    {"period": 50, "every": 7},
]
# "sorted" and "sorted-missing" frames are in the layout whose column is taken as it is; the
# "runs-" ones too, but with some ids out of time order (sorted aside, the others read in place);
# "gaps" frames are sorted too, their keys drawn with ties and gaps.
LAYOUTS = ["sorted", "shuffled", "interleaved", "ties", "kinds", "missing", "sorted-missing",
           "runs-reversed", "runs-ties", "runs-missing", "gaps"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("form", FORMS, ids=lambda f: "-".join(f"{k}{v}" for k, v in f.items()))
def test_every_window_equals_extract_frame_on_its_rows(library, layout, form):
    check(library, rows_of(layout), form, kinds=layout == "kinds")


@pytest.mark.parametrize("layout", ["interleaved", "sorted-missing"])
# Counts past 2**63 - 1: each series is one window, as for any size longer than every series.
@pytest.mark.parametrize("form", [{"size": 4, "step": 3, "min_length": 1}, {"size": 2},
                                  {"size": 2**64, "step": 2**70, "min_length": 1}])
def test_count_windows_without_a_sort_column_take_the_frame_order(library, form, layout):
    check(library, rows_of(layout), form, sort=False)


def test_missing_values_stay_in_without_skipna(library):
    rows = rows_of("missing", seed=3)
    not_median = [f for f in FEATURES if f != "median"]
    check(library, rows, {"size": 4}, skipna=False, features=not_median)
    check(library, rows, {"period": 4}, skipna=False, features=["sum_values", "length"])


@pytest.mark.parametrize("sort_column, step, start", [(None, 1, 1), (None, 2, 2), ("time", 1, 20),
                                                       ("time", 2, 30)])
def test_a_window_without_a_median_is_named_by_its_id_and_start(library, sort_column, step,
                                                                 start):
    # Id "b" (times 10, 20, ...) holds a NaN at its position 3: its first window of 3 that
    # holds it starts at position 1 (step 1) or 2 (step 2).
    values = [1.0, 2.0, 3.0, 4.0, 5.0, 1.0, 2.0, 3.0, math.nan, 5.0, 6.0]
    rows = [["a" if i < 5 else "b", "x", 10 * (i - 4) if i >= 5 else i, v]
            for i, v in enumerate(values)]
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_windows(frame_of(library, rows), id_column="id",
                                     value_column="value", sort_column=sort_column, size=3,
                                     step=step, skipna=False)
    assert str(caught.value) == (f"cannot take the median of id 'b', the window from {start}: it "
                                 "holds a NaN among its 3 values (skipna=True leaves missing "
                                 "values out)")


@pytest.mark.parametrize("form, start", [({"size": 3}, 0), ({"size": 2, "step": 2}, 20),
                                         ({"period": 25}, -5)])
def test_a_window_without_a_median_is_named_where_its_id_lies_aside(library, form, start):
    # Ids in runs; id 2 newest first (times 50, 40, ..., 0), so sorted aside, holds a NaN at
    # time 20: its first window that holds it starts at time 0 (size 3), 20 (size 2, step 2),
    # or -5 (the 25 before 20).
    values = [1.0, 2.0, 3.0, 6.0, 5.0, 4.0, math.nan, 2.0, 1.0]
    times = [0, 1, 2, 50, 40, 30, 20, 10, 0]
    rows = [[1 if i < 3 else 2, "x", t, v] for i, (t, v) in enumerate(zip(times, values))]
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_windows(frame_of(library, rows), id_column="id",
                                     value_column="value", sort_column="time", skipna=False,
                                     **form)
    assert str(caught.value) == (f"cannot take the median of id 2, the window from {start}: it "
                                 f"holds a NaN among its {form.get('size', 3)} values "
                                 "(skipna=True leaves missing values out)")


@pytest.mark.parametrize("form", [{"period": 7}, {"period": 10, "every": 4}, {"size": 3}])
def test_datetime_keys_and_durations(library, form):
    check(library, rows_of("shuffled", seed=5), form, datetimes=True,
          features=["mean", "length", "maximum"])


# pandas sort columns of nullable and pyarrow-backed dtypes (as read_parquet(...,
# dtype_backend="pyarrow") gives them), beside the NumPy dtype of the same keys; None marks the
# rows whose key is missing.
MASKED_SORT_DTYPES = [
    ("Int64", "int64", False),
    ("int32[pyarrow]", "int32", False),
    ("Float64", "float64", True),
    ("double[pyarrow]", "float64", True),
    ("timestamp[us][pyarrow]", "M8[us]", True),
    ("timestamp[ns, tz=Asia/Tokyo][pyarrow]", "datetime64[ns, Asia/Tokyo]", True),
    ("duration[ms][pyarrow]", "m8[ms]", True),
]


@pytest.mark.parametrize("masked, plain, missing", MASKED_SORT_DTYPES,
                         ids=[row[0] for row in MASKED_SORT_DTYPES])
@pytest.mark.parametrize("form", [{"period": 7}, {"period": 10, "every": 4},
                                  {"size": 3, "step": 2}])
def test_a_nullable_or_pyarrow_sort_column_gives_the_windows_of_its_numpy_keys(
        form, masked, plain, missing):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    df = frame_of(("pandas", pd), rows_of("shuffled", seed=3))
    time = df["time"]
    if plain[0] in "Md":  # minutes from 2024-01-01 (in Tokyo: its wall clock)
        time = pd.Timestamp("2024-01-01") + pd.to_timedelta(time, unit="m")
        time = time.dt.tz_localize("Asia/Tokyo") if "Tokyo" in plain else time
    elif plain[0] == "m":
        time = pd.to_timedelta(time, unit="m")
    time = time.astype(plain)
    if missing:
        time = time.where(np.arange(len(time)) % 7 != 3)
    if "period" in form and plain[0] in "Mdm":
        form = {k: datetime.timedelta(minutes=v) for k, v in form.items()}
    options = dict(id_column="id", value_column="value", sort_column="time",
                   features=["length", "mean", "median"], **form)
    want = movra_frames.extract_windows(df.assign(time=time), **options)
    got = movra_frames.extract_windows(df.assign(time=time.astype(masked)), **options)
    assert len(want) > 0
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    features = options["features"]
    assert bits_equal(got[features].to_numpy(), want[features].to_numpy())


def test_a_nullable_integer_sort_column_with_missing_keys_is_refused_with_what_to_do():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"id": [1, 1, 1], "time": pd.array([2, None, 1], dtype="Int64"),
                       "value": [1.0, 2.0, 3.0]})
    with pytest.raises(TypeError) as caught:
        movra_frames.extract_windows(df, id_column="id", value_column="value",
                                     sort_column="time", size=2)
    assert str(caught.value) == (
        "windows need a sort column of datetimes, durations, integers or floats; sort_column "
        "'time' holds Int64 with missing keys; drop the rows whose key is missing, or convert "
        "the column with df['time'].astype('float64')")


def test_a_series_shorter_than_the_window_has_no_row(library):
    got = check(library, [[1, "x", 0, 1.0], [2, "x", 0, 2.0], [2, "x", 1, 3.0]], {"size": 2})
    assert list(got["id"]) == [2]


# ---------------------------------------------------------------------------------------------
# Bad input

BAD_OPTIONS = [
    ({}, TypeError, "pass size= for windows of a number of values, or period= (with "
     "sort_column=) for windows of a span of time or of the sort key"),
    ({"every": 2}, TypeError, "every= starts a time window at every multiple of it: pass "
     "period= (each window's span, with sort_column=) beside it"),
    ({"size": 3, "period": 2}, ValueError, "size= (windows of a number of values) and period= "
     "(windows of a span of the sort column) are two forms of window; pass one of them"),
    ({"size": 2.0}, TypeError, "size must be an int (the values in a window), not float 2.0"),
    ({"size": True}, TypeError, "size must be an int (the values in a window), not bool True"),
    ({"size": 0}, ValueError, "size must be 1 or more (the values in a window), not 0"),
    ({"size": 3, "step": -2}, ValueError,
     "step must be 1 or more (the values from one window's start to the next), not -2"),
    ({"size": 3, "min_length": 4}, ValueError, "min_length must be at most size (3), not 4"),
    ({"size": 3, "every": 2}, ValueError, "every= goes with period=, not with size=; windows of "
     "size values start every step= values"),
    ({"period": 3, "step": 2}, ValueError, "step= goes with size=, not with period=; time "
     "windows start at every multiple of every= (or end at each row without it)"),
    ({"period": 3, "closed": "open"}, ValueError,
     "closed must be one of 'left', 'right', 'both', 'none', not 'open'"),
    ({"period": 3, "sort_column": None}, ValueError, "time windows (period=) span the keys of "
     "the sort column: pass sort_column= (datetimes, integers or floats)"),
    ({"period": 2.5}, TypeError,
     "period must be an int for sort column 'time' of {time_dtype} keys, not float 2.5"),
    ({"period": 0}, ValueError, "period must be above 0 (and finite), not 0"),
    ({"period": 2, "every": "1h"}, TypeError,
     "every must be an int for sort column 'time' of {time_dtype} keys, not str '1h'"),
    ({"size": 2, "sort_column": "kind"}, TypeError, "windows need a sort column of datetimes, "
     "durations, integers or floats; sort_column 'kind' holds {kind_dtype}"),
]


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS,
                         ids=[row[-1][:40] for row in BAD_OPTIONS])
def test_bad_window_options_are_refused_with_their_message(library, options, error, message):
    df = frame_of(library, rows_of("sorted"))
    keywords = {"id_column": "id", "value_column": "value", "sort_column": "time", **options}
    with pytest.raises(error) as caught:
        movra_frames.extract_windows(df, **keywords)
    assert str(caught.value) == message.format(kind_dtype=df["kind"].dtype,
                                               time_dtype=df["time"].dtype)


BAD_DURATIONS = [
    ("1mo", ValueError, "period '1mo' is not a duration such as '1h', '30m', '1d12h' or '500ms' "
     "(units ns, us, ms, s, m, h, d, w; months and years, whose lengths vary, are not taken)"),
    (5, TypeError, "period must be a duration for a sort column of datetimes: a "
     "datetime.timedelta, a numpy.timedelta64 or a string such as '1h', not int 5"),
    (np.timedelta64(1, "ns"), ValueError, "period np.timedelta64(1,'ns') is not a whole "
     "number of the unit of sort column 'time' ({dtype})"),
    (datetime.timedelta(0), ValueError,
     "period must be a duration above 0, not datetime.timedelta(0)"),
]


@pytest.mark.parametrize("period, error, message", BAD_DURATIONS,
                         ids=[str(row[0]) for row in BAD_DURATIONS])
def test_bad_durations_are_refused_with_their_message(library, period, error, message):
    df = frame_of(library, rows_of("sorted"), datetimes=True)
    if library[0] == "pandas":
        df["time"] = df["time"].astype("M8[us]")
    with pytest.raises(error) as caught:
        movra_frames.extract_windows(df, id_column="id", value_column="value",
                                     sort_column="time", period=period)
    assert str(caught.value) == message.format(dtype=df["time"].dtype)


@pytest.mark.parametrize("period", ["1h30m", datetime.timedelta(hours=1, minutes=30),
                                    np.timedelta64(90, "m")], ids=["str", "timedelta", "numpy"])
def test_every_kind_of_duration_gives_the_same_windows(library, period):
    df = frame_of(library, rows_of("shuffled"), datetimes=True)
    got = movra_frames.extract_windows(df, id_column="id", value_column="value",
                                       sort_column="time", period=period, features=["length"])
    want = movra_frames.extract_windows(df, id_column="id", value_column="value",
                                        sort_column="time", period="90m", features=["length"])
    assert flat(got).equals(flat(want))


# ---------------------------------------------------------------------------------------------
# Arrow data


@pytest.mark.parametrize("datetimes", [False, True], ids=["int-keys", "datetime-keys"])
@pytest.mark.parametrize("layout", ["sorted", "shuffled", "missing"])
@pytest.mark.parametrize("form", [{"size": 3}, {"size": 4, "step": 2, "min_length": 1},
                                  {"period": 5, "closed": "both"}, {"period": 6, "every": 3}],
                         ids=lambda f: "-".join(f"{k}{v}" for k, v in f.items()))
def test_arrow_data_gives_the_windows_of_the_same_polars_frame(form, layout, datetimes):
    pa = _library("pyarrow")
    pl = _library("polars")
    polars_frame = frame_of(("polars", pl), rows_of(layout, seed=3), datetimes=datetimes)
    table = polars_frame.to_arrow()
    window_form = {option: datetime.timedelta(minutes=value)
                   if datetimes and option in ("period", "every") else value
                   for option, value in form.items()}
    options = dict(id_column="id", value_column="value", sort_column="time", kind_column="kind",
                   **window_form)
    got = movra_frames.extract_windows(table, **options)
    want = movra_frames.extract_windows(polars_frame, **options)
    assert isinstance(got, pa.Table)
    assert got.column_names == want.columns
    assert got.num_rows == want.height > 0
    for name in want.columns:
        mine, theirs = got.column(name), want.get_column(name)
        if theirs.dtype == pl.Float64:
            assert bits_equal(np.asarray(mine), theirs.to_numpy())
        else:
            assert mine.to_pylist() == theirs.to_list()
