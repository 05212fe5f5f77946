"""movra_frames as pandas, polars and pyarrow users meet it: missing values, value dtypes, frame
shapes, index levels, feature subsets, messages and result shapes.

Expected numbers come from the pure-Python feature model applied to each id's values, gathered
from plain Python lists of the test's own data; never from the code under test.
"""

import datetime
import math
import re

import numpy as np
import pytest

import feature_model
import movra_frames
from conftest import same_float

FEATURES = movra_frames.FEATURES
NAN = math.nan


def _library(name):
    return pytest.importorskip(
        name, reason=f"{name} is not installed for this interpreter; "
        "the GIL venvs of `make matrix` install it and run these tests")


# ---------------------------------------------------------------------------------------------
# The oracle: features of each id's values, from the test's own lists.


def model_features(xs, skipna):
    """The features movra_frames gives for one series `xs` (None or NaN: missing)."""
    present = [x for x in xs if x is not None and not math.isnan(x)]
    if skipna:
        if not present:
            return {name: 0.0 if name == "length" else NAN for name in FEATURES}
        xs = present
    xs = [NAN if x is None else float(x) for x in xs]
    row = {name: function(xs) for name, function in feature_model.FEATURES.items()
           if name != "median" or not feature_model.median_fails(xs)}
    row["length"] = float(len(xs))
    return row


def model_table(keys, values, skipna=True, times=None):
    """{key: features} for rows given as parallel lists, rows of a key in the order of `times`
    (stable) or of the lists."""
    rows = range(len(keys))
    if times is not None:
        rows = sorted(rows, key=lambda i: times[i])
    series = {}
    for i in rows:
        series.setdefault(keys[i], []).append(values[i])
    return {key: model_features(xs, skipna) for key, xs in series.items()}


def result_rows(result):
    """{key tuple: {feature: value}} of a pandas, polars or pyarrow result."""
    if hasattr(result, "to_pylist"):  # pyarrow
        result = _library("polars").from_arrow(result)
    if hasattr(result, "to_dicts"):  # polars: keys are the leading columns
        names = [name for name in result.columns if name not in FEATURES]
        return {tuple(row[name] for name in names): row for row in result.to_dicts()}
    return {key if isinstance(key, tuple) else (key,): row
            for key, row in zip(result.index, result.to_dict("records"))}


def assert_rows(result, expected, features=FEATURES):
    rows = result_rows(result)
    assert len(rows) == len(expected)
    assert set(rows) == {k if isinstance(k, tuple) else (k,) for k in expected}
    for key, want in expected.items():
        got = rows[key if isinstance(key, tuple) else (key,)]
        for name in features:
            assert same_float(got[name], want[name]), (key, name, got[name], want[name])


# ---------------------------------------------------------------------------------------------
# 1. Missing values: each kind of missing value, skipped by default, kept with skipna=False.

# id "a": a missing value among others; "b": nothing but missing values; "c": one value;
# "d": no missing value. Times put each series out of frame order.
IDS = ["a", "b", "a", "c", "d", "a", "b", "d", "d", "a"]
TIMES = [4, 2, 1, 7, 3, 2, 1, 2, 1, 3]
VALUES = [2.5, None, None, -1.0, 8.0, 0.5, None, -0.0, 3.0, 4.0]


def missing_frames():
    """(name, builder): frames holding IDS, TIMES and VALUES, each with its own kind of
    missing value."""

    def pandas_frame(values):
        pd = _library("pandas")
        return pd.DataFrame({"id": IDS, "time": TIMES, "value": values})

    def polars_frame(dtype, missing):
        pl = _library("polars")
        values = [missing if v is None else v for v in VALUES]
        return pl.DataFrame({"id": IDS, "time": TIMES,
                             "value": pl.Series(values, dtype=pl.Float64).cast(dtype)})

    def arrow_table():
        pa = _library("pyarrow")
        return pa.table({"id": IDS, "time": TIMES, "value": pa.array(VALUES, pa.float64())})

    def pandas_array(dtype):
        pd = _library("pandas")
        if "pyarrow" in dtype:
            _library("pyarrow")
        return pd.array(VALUES, dtype=dtype)

    return [
        ("pandas NaN", lambda: pandas_frame(np.array(VALUES, dtype=float))),
        ("pandas float32 NaN", lambda: pandas_frame(np.array(VALUES, dtype=np.float32))),
        ("pandas Float64 NA", lambda: pandas_frame(pandas_array("Float64"))),
        ("pandas Float32 NA", lambda: pandas_frame(pandas_array("Float32"))),
        ("pandas double[pyarrow] null", lambda: pandas_frame(pandas_array("double[pyarrow]"))),
        ("polars null", lambda: polars_frame(_library("polars").Float64, None)),
        ("polars NaN", lambda: polars_frame(_library("polars").Float64, NAN)),
        ("polars Float32 null", lambda: polars_frame(_library("polars").Float32, None)),
        ("pyarrow null", arrow_table),
    ]


INTEGER_VALUES = [3, None, None, -1, 8, 0, None, 5, 3, 4]


def integer_missing_frames():
    def pandas_frame(dtype):
        pd = _library("pandas")
        if "pyarrow" in dtype:
            _library("pyarrow")
        return pd.DataFrame({"id": IDS, "time": TIMES,
                             "value": pd.array(INTEGER_VALUES, dtype=dtype)})

    def polars_frame(dtype):
        pl = _library("polars")
        return pl.DataFrame({"id": IDS, "time": TIMES,
                             "value": pl.Series(INTEGER_VALUES, dtype=dtype)})

    return [
        ("pandas Int64 NA", lambda: pandas_frame("Int64")),
        ("pandas Int8 NA", lambda: pandas_frame("Int8")),
        ("pandas int32[pyarrow] null", lambda: pandas_frame("int32[pyarrow]")),
        ("polars Int32 null", lambda: polars_frame(_library("polars").Int32)),
        ("polars Int64 null", lambda: polars_frame(_library("polars").Int64)),
    ]


ALL_MISSING_FRAMES = missing_frames() + integer_missing_frames()


def _values_of(name):
    return INTEGER_VALUES if name in dict(integer_missing_frames()) else VALUES


@pytest.mark.parametrize("name, build", ALL_MISSING_FRAMES, ids=[n for n, _ in ALL_MISSING_FRAMES])
def test_missing_values_are_skipped_by_default(name, build):
    result = movra_frames.extract_frame(build(), id_column="id", value_column="value",
                                        sort_column="time")
    expected = model_table(IDS, _values_of(name), skipna=True, times=TIMES)
    assert_rows(result, expected)
    # The all-missing id keeps its row: length 0, NaN for the rest.
    assert result_rows(result)[("b",)]["length"] == 0.0


@pytest.mark.parametrize("name, build", ALL_MISSING_FRAMES, ids=[n for n, _ in ALL_MISSING_FRAMES])
def test_skipna_false_names_the_first_id_whose_median_fails(name, build):
    with pytest.raises(ValueError, match=r"\bid 'a'") as caught:
        movra_frames.extract_frame(build(), id_column="id", value_column="value",
                                   sort_column="time", skipna=False)
    assert "NaN" in str(caught.value)


@pytest.mark.parametrize("name, build", ALL_MISSING_FRAMES, ids=[n for n, _ in ALL_MISSING_FRAMES])
def test_skipna_false_without_the_median_keeps_missing_values_as_nan(name, build):
    """Nine features have a value for any series: missing values go in as NaN."""
    chosen = [f for f in FEATURES if f != "median"]
    result = movra_frames.extract_frame(build(), id_column="id", value_column="value",
                                        sort_column="time", skipna=False, features=chosen)
    expected = model_table(IDS, _values_of(name), skipna=False, times=TIMES)
    assert_rows(result, expected, chosen)
    assert list(result_rows(result)[("a",)])[-len(chosen):] == chosen


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_one_missing_value_with_skipna_false(library):
    """A series of one NaN: length 1, -inf for maximum and absolute_maximum, +inf for
    minimum, NaN for the other six (as the docstring says)."""
    module = _library(library)
    frame = module.DataFrame({"id": [1, 2, 2], "value": [None, 1.0, 2.0]})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        skipna=False)
    row = result_rows(result)[(1,)]
    assert row["length"] == 1.0
    assert row["maximum"] == row["absolute_maximum"] == -math.inf
    assert row["minimum"] == math.inf
    assert all(math.isnan(row[name]) for name in
               ("mean", "median", "variance", "standard_deviation", "root_mean_square",
                "sum_values"))
    assert_rows(result, model_table([1, 2, 2], [None, 1.0, 2.0], skipna=False))


def test_missing_values_do_not_reach_standard_error(capfd):
    pd = _library("pandas")
    frame = pd.DataFrame({"id": ["a", "a"], "v": [1.0, np.nan]})
    with pytest.raises(ValueError):
        movra_frames.extract_frame(frame, id_column="id", value_column="v", skipna=False)
    movra_frames.extract_frame(frame, id_column="id", value_column="v")
    assert capfd.readouterr().err == ""


def test_skipna_false_error_names_the_kind_and_pickles():
    import pickle

    pd = _library("pandas")
    frame = pd.DataFrame({"id": [1, 1, 1, 1], "kind": ["x", "y", "y", "x"],
                          "v": [1.0, 2.0, np.nan, 3.0]})
    with pytest.raises(ValueError, match=r"id 1, kind 'y'") as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="v", kind_column="kind",
                                   skipna=False)
    again = pickle.loads(pickle.dumps(caught.value))
    assert type(again) is ValueError and str(again) == str(caught.value)


@pytest.mark.parametrize("skipna", [True, False, np.True_])
def test_skipna_of_extract_buffer(skipna):
    values = np.array([1.0, NAN, 3.0, NAN, 5.0, -0.0, 2.0])
    offsets = [0, 1, 2, 2, 7] if not skipna else [0, 3, 4, 4, 7]
    series = [list(values[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    chosen = list(FEATURES) if skipna else [f for f in FEATURES if f != "median"]
    table = movra_frames.extract_buffer(values, offsets, skipna=skipna, features=chosen)
    assert table.shape == (4, len(chosen)) and table.dtype == np.float64
    for row, xs in zip(table, series):
        want = model_features(xs, bool(skipna))
        assert all(same_float(x, want[name]) for x, name in zip(row, chosen))


def test_extract_buffer_skipna_false_names_the_series():
    values = np.array([1.0, 2.0, NAN, 4.0])
    with pytest.raises(ValueError, match=r"series 1\b"):
        movra_frames.extract_buffer(values, [0, 1, 4], skipna=False)


@pytest.mark.parametrize("skipna", [1, "yes", None])
def test_skipna_must_be_a_bool(skipna):
    with pytest.raises(TypeError, match=f"skipna must be True or False, not {skipna!r}"):
        movra_frames.extract_buffer(np.zeros(2), [0, 2], skipna=skipna)


# ---------------------------------------------------------------------------------------------
# 3. Value dtypes: every real dtype whose conversion to float64 is exact.

INTEGERS = [7, -3, 0, 100, -128, 5, 127]
ID_OF = ["p", "q", "p", "q", "p", "r", "q"]


def _unsigned(values):
    return [abs(v) for v in values]


TAKEN_PANDAS = [
    ("float16", [0.5, -1.25, 3.0, 1e-4, -0.0, 65504.0, 2.0]),
    ("float32", [0.1, -1e30, 3.0, 1e-40, -0.0, 7.5, 2.0]),
    ("float64", [0.1, -1e300, 3.0, 5e-324, -0.0, 7.5, 2.0]),
    ("int8", INTEGERS), ("int16", INTEGERS), ("int32", INTEGERS), ("int64", INTEGERS),
    ("uint8", _unsigned(INTEGERS)), ("uint16", _unsigned(INTEGERS)),
    ("uint32", _unsigned(INTEGERS)), ("uint64", _unsigned(INTEGERS)),
    ("Float32", [0.1, -1e30, 3.0, 1e-40, -0.0, 7.5, 2.0]),
    ("Float64", [0.1, -1e300, 3.0, 5e-324, -0.0, 7.5, 2.0]),
    ("Int8", INTEGERS), ("Int32", INTEGERS), ("Int64", INTEGERS), ("UInt16", _unsigned(INTEGERS)),
    ("UInt64", _unsigned(INTEGERS)),
    ("float[pyarrow]", [0.1, -1e30, 3.0, 1e-40, -0.0, 7.5, 2.0]),
    ("double[pyarrow]", [0.1, -1e300, 3.0, 5e-324, -0.0, 7.5, 2.0]),
    ("int16[pyarrow]", INTEGERS), ("int64[pyarrow]", INTEGERS),
    ("uint32[pyarrow]", _unsigned(INTEGERS)),
    ("int64", [2**53, -(2**53), 1, 2**53 - 1, 0, 3, -5]),
    ("uint64", [2**53, 0, 1, 2**53 - 1, 0, 3, 5]),
    ("int64", [2**62, -(2**63), 2**53 + 2, 1, 0, 3, -5]),
    ("uint64", [2**63, 2**64 - 2**11, 2**54, 1, 0, 3, 5]),
]


def _exact(values, dtype):
    """The values as float64 after the column's own rounding (float16/32 round on the way
    in; every dtype taken converts to float64 exactly)."""
    narrow = {"float16": np.float16, "float32": np.float32, "Float32": np.float32,
              "float[pyarrow]": np.float32}.get(dtype)
    return [float(narrow(v)) if narrow else float(v) for v in values]


@pytest.mark.parametrize("dtype, values", TAKEN_PANDAS,
                         ids=[f"{d}-{i}" for i, (d, _) in enumerate(TAKEN_PANDAS)])
def test_pandas_value_dtypes_taken(dtype, values):
    pd = _library("pandas")
    if "pyarrow" in dtype:
        _library("pyarrow")
    frame = pd.DataFrame({"id": ID_OF, "value": pd.array(values, dtype=dtype)})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert_rows(result, model_table(ID_OF, _exact(values, dtype)))


TAKEN_POLARS = [
    ("Float32", [0.1, -1e30, 3.0, 1e-40, -0.0, 7.5, 2.0]), ("Int8", INTEGERS),
    ("Int16", INTEGERS), ("Int32", INTEGERS), ("Int64", INTEGERS), ("UInt8", _unsigned(INTEGERS)),
    ("UInt32", _unsigned(INTEGERS)), ("UInt64", [2**53, 0, 1, 2**53 - 1, 0, 3, 5]),
]


@pytest.mark.parametrize("name, values", TAKEN_POLARS, ids=[n for n, _ in TAKEN_POLARS])
def test_polars_value_dtypes_taken(name, values):
    pl = _library("polars")
    dtype = getattr(pl, name)
    frame = pl.DataFrame({"id": ID_OF, "value": pl.Series(values, dtype=dtype)})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    narrow = [float(np.float32(v)) for v in values] if dtype == pl.Float32 else \
        [float(v) for v in values]
    assert_rows(result, model_table(ID_OF, narrow))


ACCEPTED = ("the value column must hold real numbers whose conversion to float64 is exact: "
            "float16, float32, float64, integers of up to 32 bits, and int64 or uint64 that "
            "float64 holds exactly, as NumPy, pandas nullable, pyarrow-backed or polars dtypes. "
            "Convert it with ")


def _refused_pandas():
    pd = _library("pandas")
    how = "df['value'].astype(\"float64\")"
    boolean = ("column 'value' holds booleans ({}), not numbers; to take True as 1.0 and "
               "False as 0.0, convert it with " + how)
    other = "column 'value' holds {} values; " + ACCEPTED + how + " where that is meant"
    cases = [
        (np.array([True, False]), boolean.format("bool")),
        (pd.array([True, None], dtype="boolean"), boolean.format("boolean")),
        (np.array([1.0, "2.0"], dtype=object), other.format("object")),
        (pd.array(["1.0", "2.0"], dtype="string"), other.format("string")),
        (np.array([1 + 2j, 3j]), other.format("complex128")),
        (np.array([1.0, 2.0], dtype=np.longdouble), other.format("float128")),
        (np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"),
         other.format("datetime64[ns]").replace(
             "it with " + how, "it to seconds since 1970 with (df['value'] - pd.Timestamp(0)) "
             '/ pd.Timedelta(1, "s")')),
        (np.array([1, 2], dtype="timedelta64[s]"), other.format("timedelta64[s]").replace(
            "it with " + how, "it to seconds with df['value'].dt.total_seconds()")),
        (pd.Categorical([1.0, 2.0]), other.format("category")),
    ]
    if _has("pyarrow"):
        cases += [(pd.array([True, False], dtype="bool[pyarrow]"),
                   boolean.format("bool[pyarrow]")),
                  (pd.array(["a", "b"], dtype="string[pyarrow]"),
                   other.format("string"))]
    return cases


def _has(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("position", range(11), ids=[
    "bool", "boolean", "object", "string", "complex128", "float128", "datetime64",
    "timedelta64", "category", "bool[pyarrow]", "string[pyarrow]"])
def test_pandas_value_dtypes_refused(position):
    pd = _library("pandas")
    cases = _refused_pandas()
    if position >= len(cases):
        pytest.skip("pyarrow is not installed for this interpreter")
    values, message = cases[position]
    frame = pd.DataFrame({"id": [1, 2], "value": values})
    with pytest.raises(TypeError) as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert str(caught.value) == message


def test_polars_value_dtypes_refused():
    pl = _library("polars")
    how = "pl.col('value').cast(pl.Float64)"
    cases = [
        (pl.Series([True, False]), "column 'value' holds booleans (Boolean), not numbers; to "
         "take True as 1.0 and False as 0.0, convert it with " + how),
        (pl.Series(["1", "2"]), "column 'value' holds String values; " + ACCEPTED + how +
         " where that is meant"),
        (pl.Series([1, 2], dtype=pl.Int128), "column 'value' holds Int128 values; " + ACCEPTED
         + how + " where that is meant"),
        (pl.Series([1, 2]).cast(pl.Datetime("us")), "column 'value' holds Datetime(time_unit="
         "'us', time_zone=None) values; " + ACCEPTED.replace("it with ", "it to seconds since "
                                                            "1970 with ") +
         "pl.col('value').dt.epoch('ns') / 1e9 where that is meant"),
    ]
    for values, message in cases:
        frame = pl.DataFrame({"id": [1, 2], "value": values})
        with pytest.raises(TypeError) as caught:
            movra_frames.extract_frame(frame, id_column="id", value_column="value")
        assert str(caught.value) == message


# Values float64 would round; 64-bit integers that it holds exactly (2**62, say) are taken.
WIDE = [
    ("int64", 2**53 + 1), ("int64", -(2**53) - 1), ("uint64", 2**64 - 1),
    ("Int64", 2**62 + 1), ("UInt64", 2**53 + 3), ("int64[pyarrow]", -(2**63) + 1),
]


@pytest.mark.parametrize("dtype, wide", WIDE, ids=[f"{d}-{w}" for d, w in WIDE])
def test_64_bit_integers_beyond_2_to_the_53_are_refused(dtype, wide):
    pd = _library("pandas")
    if "pyarrow" in dtype:
        _library("pyarrow")
    column = [1, wide, 3]  # pd.array wraps 2**64 - 1 to 0 for a NumPy uint64: not used
    values = np.array(column, dtype=dtype) if dtype in ("int64", "uint64") else \
        pd.array(column, dtype=dtype)
    frame = pd.DataFrame({"id": [1, 1, 2], "value": values})
    with pytest.raises(TypeError, match=rf"column 'value'.*(?<!\d){wide}(?!\d)"):
        movra_frames.extract_frame(frame, id_column="id", value_column="value")


def test_polars_64_bit_integers_beyond_2_to_the_53_are_refused():
    pl = _library("polars")
    for dtype, wide in [(pl.Int64, 2**53 + 1), (pl.UInt64, 2**64 - 1)]:
        frame = pl.DataFrame({"id": [1, 1], "value": pl.Series([0, wide], dtype=dtype)})
        with pytest.raises(TypeError, match=rf"column 'value'.*(?<!\d){wide}(?!\d)"):
            movra_frames.extract_frame(frame, id_column="id", value_column="value")


# Every refusal's conversion, run as written on the frame, gives a column that is taken and
# holds what the message says (datetimes as seconds since 1970, durations as seconds).

MOMENT = datetime.datetime(2024, 1, 1, 0, 0, 1, 500000, tzinfo=datetime.timezone.utc)
SECONDS = 1704067201.5  # MOMENT since 1970
DAY = datetime.date(2024, 1, 1)
DAY_SECONDS = 1704067200.0
DURATION = datetime.timedelta(seconds=1.5)


def _pandas_conversions():
    pd = _library("pandas")
    naive = MOMENT.replace(tzinfo=None)
    cases = {
        "bool": (np.array([True, False]), [1.0, 0.0]),
        "boolean": (pd.array([True, None], dtype="boolean"), [1.0, NAN]),
        "object": (np.array([1.0, "2.5"], dtype=object), [1.0, 2.5]),
        "string": (pd.array(["1.5", None], dtype="string"), [1.5, NAN]),
        "float128": (np.array([1.5, 2.0], dtype=np.longdouble), [1.5, 2.0]),
        "category": (pd.Categorical([1.5, 2.0]), [1.5, 2.0]),
        "datetime64": (pd.array([naive, None], dtype="datetime64[ns]"), [SECONDS, NAN]),
        "datetime64 with a zone": (pd.DatetimeIndex([MOMENT, None]).tz_convert("Asia/Tokyo"),
                                   [SECONDS, NAN]),
        "timedelta64": (pd.array([DURATION, None], dtype="timedelta64[ms]"), [1.5, NAN]),
    }
    if _has("pyarrow"):
        import pyarrow as pa

        def arrow(values, arrow_type):
            return pd.array(values, dtype=pd.ArrowDtype(arrow_type))

        cases |= {
            "bool[pyarrow]": (arrow([True, None], pa.bool_()), [1.0, NAN]),
            "string[pyarrow]": (arrow(["1.5", None], pa.string()), [1.5, NAN]),
            "timestamp[pyarrow] with a zone": (arrow([MOMENT, None], pa.timestamp(
                "us", "Asia/Tokyo")), [SECONDS, NAN]),
            "timestamp[pyarrow]": (arrow([MOMENT.replace(tzinfo=None), None],
                                         pa.timestamp("ms")), [SECONDS, NAN]),
            "date32[pyarrow]": (arrow([DAY, None], pa.date32()), [DAY_SECONDS, NAN]),
            "duration[pyarrow]": (arrow([DURATION, None], pa.duration("us")), [1.5, NAN]),
        }
    return cases


def _polars_conversions():
    pl = _library("polars")
    naive = MOMENT.replace(tzinfo=None)
    return {
        "Boolean": (pl.Series([True, None]), [1.0, NAN]),
        "String": (pl.Series(["1.5", None]), [1.5, NAN]),
        "Int128": (pl.Series([3, None], dtype=pl.Int128), [3.0, NAN]),
        "Datetime": (pl.Series([naive, None]), [SECONDS, NAN]),
        "Datetime with a zone": (pl.Series([MOMENT, None]).cast(pl.Datetime("ns", "Asia/Tokyo")),
                                 [SECONDS, NAN]),
        "Date": (pl.Series([DAY, None]), [DAY_SECONDS, NAN]),
        "Duration": (pl.Series([DURATION, None]).cast(pl.Duration("ms")), [1.5, NAN]),
    }


def _arrow_conversions():
    pa = _library("pyarrow")
    _library("polars")  # the Table is read through polars
    return {
        "bool": (pa.array([True, None]), [1.0, NAN]),
        "string": (pa.array(["1.5", None]), [1.5, NAN]),
        "timestamp with a zone": (pa.array([MOMENT, None], pa.timestamp("ms", "Asia/Tokyo")),
                                  [SECONDS, NAN]),
        "date32": (pa.array([DAY, None], pa.date32()), [DAY_SECONDS, NAN]),
        "duration": (pa.array([DURATION, None], pa.duration("ns")), [1.5, NAN]),
    }


CONVERSIONS = {"pandas": _pandas_conversions, "polars": _polars_conversions,
               "pyarrow": _arrow_conversions}
CONVERSION_CASES = [
    ("pandas", name) for name in [
        "bool", "boolean", "object", "string", "float128", "category", "datetime64",
        "datetime64 with a zone", "timedelta64", "bool[pyarrow]", "string[pyarrow]",
        "timestamp[pyarrow] with a zone", "timestamp[pyarrow]", "date32[pyarrow]",
        "duration[pyarrow]"]] + [
    ("polars", name) for name in [
        "Boolean", "String", "Int128", "Datetime", "Datetime with a zone", "Date",
        "Duration"]] + [
    ("pyarrow", name) for name in [
        "bool", "string", "timestamp with a zone", "date32", "duration"]]


@pytest.mark.parametrize("library, case", CONVERSION_CASES,
                         ids=[f"{library}-{case}" for library, case in CONVERSION_CASES])
def test_the_conversion_a_refusal_names_works_as_written(library, case):
    cases = CONVERSIONS[library]()
    if case not in cases:
        pytest.skip("pyarrow is not installed for this interpreter")
    values, want = cases[case]
    module = _library(library)
    frame = (module.table if library == "pyarrow" else module.DataFrame)(
        {"id": [1, 2], "value": values})
    with pytest.raises(TypeError) as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="value")
    hint = re.search(r"onvert it(?: to [a-z0-9 ]+)? with (.+?)(?: where that is meant)?$",
                     str(caught.value)).group(1)
    if library == "pandas":
        frame["value"] = eval(hint, {"df": frame, "pd": module, "np": np})
    elif library == "polars":
        frame = frame.with_columns(eval(hint, {"pl": module}).alias("value"))
    else:
        import pyarrow.compute as pc

        converted = eval(hint, {"table": frame, "pa": module, "pc": pc})
        frame = frame.set_column(frame.column_names.index("value"), "value", converted)
    result = result_rows(movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                                    features=["mean"]))
    got = [result[(1,)]["mean"], result[(2,)]["mean"]]
    assert all(map(same_float, got, want)), got


# ---------------------------------------------------------------------------------------------
# 4. Frame shapes: index levels, LazyFrames, pyarrow Tables, and the arguments' errors.

SHAPE_IDS = [3, 1, 3, 2, 1, 3, 2]
SHAPE_KINDS = ["x", "y", "x", "x", "y", "y", "x"]
SHAPE_TIMES = [5, 2, 1, 3, 1, 0, 9]
SHAPE_VALUES = [1.5, -2.0, 4.0, 0.25, 8.0, -0.0, 3.0]


def _pandas_shapes():
    pd = _library("pandas")
    flat = pd.DataFrame({"id": SHAPE_IDS, "kind": SHAPE_KINDS, "time": SHAPE_TIMES,
                         "value": SHAPE_VALUES})
    return {
        "columns": flat,
        "id index": flat.set_index("id"),
        "id and kind MultiIndex": flat.set_index(["id", "kind"]),
        "time, id MultiIndex": flat.set_index(["time", "id"]),
        "all keys in the index": flat.set_index(["kind", "time", "id"]),
        "filtered, labels not positions": flat.set_axis([10, 4, 8, 2, 6, 0, 12]).iloc[::-1],
    }


@pytest.mark.parametrize("shape", list(range(6)))
@pytest.mark.parametrize("with_kind", [False, True])
def test_pandas_ids_kinds_and_times_from_columns_or_index_levels(shape, with_kind):
    pd = _library("pandas")
    name, frame = list(_pandas_shapes().items())[shape]
    kind = "kind" if with_kind else None
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        sort_column="time", kind_column=kind)
    order = list(range(len(SHAPE_IDS)))
    if name.startswith("filtered"):
        order.reverse()
    ids = [SHAPE_IDS[i] for i in order]
    keys = ids if not with_kind else list(zip(ids, [SHAPE_KINDS[i] for i in order]))
    expected = model_table(keys, [SHAPE_VALUES[i] for i in order],
                           times=[SHAPE_TIMES[i] for i in order])
    assert_rows(result, expected)
    if with_kind:
        assert isinstance(result.index, pd.MultiIndex)
        assert list(result.index.names) == ["id", "kind"]
        assert list(result.index) == sorted(expected)
    else:
        assert result.index.name == "id" and list(result.index) == [1, 2, 3]


def test_polars_lazy_frame_collects_only_the_columns_it_needs():
    pl = _library("polars")

    def never(_):
        raise AssertionError("an unused column was computed")

    lazy = pl.LazyFrame({"id": SHAPE_IDS, "time": SHAPE_TIMES, "value": SHAPE_VALUES}) \
        .with_columns(unused=pl.col("value").map_batches(never, return_dtype=pl.Float64))
    result = movra_frames.extract_frame(lazy, id_column="id", value_column="value",
                                        sort_column="time")
    assert isinstance(result, pl.DataFrame)
    assert result.columns == ["id", *FEATURES]
    assert_rows(result, model_table(SHAPE_IDS, SHAPE_VALUES, times=SHAPE_TIMES))


@pytest.mark.parametrize("id_type", ["int32", "string", "dictionary"])
def test_pyarrow_table_in_table_out_keys_keep_their_type(id_type):
    pa = _library("pyarrow")
    ids = {"int32": pa.array(SHAPE_IDS, pa.int32()),
           "string": pa.array([str(i) for i in SHAPE_IDS], pa.string()),
           "dictionary": pa.array([str(i) for i in SHAPE_IDS]).dictionary_encode()}[id_type]
    table = pa.table({"id": ids, "kind": SHAPE_KINDS, "time": SHAPE_TIMES,
                      "value": SHAPE_VALUES})
    result = movra_frames.extract_frame(table, id_column="id", value_column="value",
                                        sort_column="time", kind_column="kind")
    assert isinstance(result, pa.Table)
    assert result.column_names == ["id", "kind", *FEATURES]
    assert result.schema.field("id").type == table.schema.field("id").type
    keys = list(zip(ids.to_pylist(), SHAPE_KINDS))
    assert_rows(result, model_table(keys, SHAPE_VALUES, times=SHAPE_TIMES))


def _argument_cases():
    listed = "its columns are 'id', 'kind', 'time', 'value'"
    return [
        ({"id_column": "idd"}, KeyError, f"id_column 'idd' is not a column of the frame; "
         f"{listed}"),
        ({"value_column": "Value"}, KeyError, f"value_column 'Value' is not a column of the "
         f"frame; {listed}"),
        ({"sort_column": "tiem"}, KeyError, f"sort_column 'tiem' is not a column of the "
         f"frame; {listed}"),
        ({"kind_column": "knd"}, KeyError, f"kind_column 'knd' is not a column of the frame; "
         f"{listed}"),
        # A list names several value columns, each one label.
        ({"value_column": [["value"]]}, TypeError, "value_column must name one column"),
        ({"id_column": ["id", "kind"]}, TypeError, "id_column must name one column"),
        ({"sort_column": {"time": 1}}, TypeError, "sort_column must name one column"),
        ({"features": ["mean", "meen"]}, ValueError, "unknown feature 'meen'; the features "
         "are 'absolute_maximum', 'mean', 'median', 'variance', 'standard_deviation', "
         "'length', 'maximum', 'minimum', 'root_mean_square', 'sum_values'"),
        ({"features": "mean"}, TypeError, "features must be a sequence of feature names, not "
         "the str 'mean'; write features=['mean'] for that one feature"),
        ({"features": ["mean", "mean"]}, ValueError, "feature 'mean' is asked for twice"),
        ({"features": []}, ValueError, "features is empty"),
        ({"id_column": "mean"}, ValueError, "id_column 'mean' would clash with the feature "
         "column of that name"),
        ({"kind_column": "id"}, ValueError, "id_column and kind_column are both 'id'"),
        ({"value_column": "id"}, ValueError, "value_column 'id' is also the id or kind column"),
    ]


ARGUMENT_CASES = [
    "misspelt-id", "misspelt-value", "misspelt-sort", "misspelt-kind", "list-value",
    "list-id", "dict-sort", "unknown-feature", "str-features", "feature-twice", "no-features",
    "id-clashes", "id-is-kind", "value-is-id"]


@pytest.mark.parametrize("library", ["pandas", "polars", "polars-lazy", "pyarrow"])
@pytest.mark.parametrize("case", range(len(ARGUMENT_CASES)), ids=ARGUMENT_CASES)
def test_argument_errors(library, case):
    arguments, error, message = _argument_cases()[case]
    columns = {"id": [1, 2], "kind": ["a", "b"], "time": [1, 2], "value": [1.0, 2.0]}
    module = _library(library.split("-")[0])
    frame = module.table(columns) if library == "pyarrow" else module.DataFrame(columns)
    if library == "polars-lazy":
        frame = frame.lazy()
    if library != "pandas" and error is TypeError and "column" in message:
        message = message.replace("must name one column", "must name one column of the")
    options = {"id_column": "id", "value_column": "value"} | arguments
    with pytest.raises(error) as caught:
        movra_frames.extract_frame(frame, **options)
    text = caught.value.args[0]
    assert text.startswith(message) if error is not KeyError else text == message


def test_polars_column_names_are_str():
    pl = _library("polars")
    with pytest.raises(TypeError, match="id_column must name one column of the polars frame "
                                        "by its str name, not the int 0"):
        movra_frames.extract_frame(pl.DataFrame({"0": [1]}), id_column=0, value_column="0")


def test_pandas_labels_other_than_str():
    pd = _library("pandas")
    frame = pd.DataFrame({0: [1, 1, 2], ("v", "x"): [1.0, 2.0, 4.0]})
    result = movra_frames.extract_frame(frame, id_column=0, value_column=("v", "x"))
    assert result.index.name == 0
    assert_rows(result, model_table([1, 1, 2], [1.0, 2.0, 4.0]))


def test_index_levels_listed_when_a_name_is_missing():
    pd = _library("pandas")
    frame = pd.DataFrame({"id": [1], "t": [1], "value": [1.0]}).set_index(["id", "t"])
    with pytest.raises(KeyError) as caught:
        movra_frames.extract_frame(frame, id_column="ID", value_column="value")
    assert caught.value.args[0] == ("id_column 'ID' is not a column of the frame; its columns "
                                    "are 'value', its index levels 'id', 't'")


@pytest.mark.parametrize("duplicated", ["id", "value", "time"])
def test_duplicated_column_names(duplicated):
    pd = _library("pandas")
    frame = pd.DataFrame([[1, 2, 3.0, 4.0]], columns=["id", "time", "value", duplicated])
    message = (f"{'id' if duplicated == 'id' else duplicated}_column {duplicated!r} names "
               "more than one column of the frame; give the columns distinct names first")
    message = message.replace("time_column", "sort_column")
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                   sort_column="time")
    assert str(caught.value) == message
    pa = _library("pyarrow")
    table = pa.Table.from_arrays([pa.array([1]), pa.array([2]), pa.array([3.0]),
                                  pa.array([4])], names=["id", "time", "value", duplicated])
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_frame(table, id_column="id", value_column="value",
                                   sort_column="time")
    assert str(caught.value) == message


def test_name_both_index_level_and_column_is_ambiguous():
    pd = _library("pandas")
    frame = pd.DataFrame({"id": [1], "value": [1.0]}, index=pd.Index([7], name="id"))
    with pytest.raises(ValueError, match="'id' is both an index level and a column"):
        movra_frames.extract_frame(frame, id_column="id", value_column="value")


def test_sort_column_that_does_not_order():
    pd = _library("pandas")
    frame = pd.DataFrame({"id": [1, 1, 1], "time": np.array([2, "b", 1], dtype=object),
                          "value": [1.0, 2.0, 3.0]})
    with pytest.raises(TypeError) as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                   sort_column="time")
    assert str(caught.value).startswith(
        "sort_column 'time' holds values that do not order among themselves (int, str)")


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_what_is_not_a_frame(library):
    module = _library(library)
    series = module.Series([1.0])
    with pytest.raises(TypeError, match="got a Series"):
        movra_frames.extract_frame(series, id_column="id", value_column="value")
    with pytest.raises(TypeError, match=r"expected a pandas DataFrame, a polars DataFrame or "
                                        r"LazyFrame, or a pyarrow Table, RecordBatch or "
                                        r"RecordBatchReader \(or another object with "
                                        r"__arrow_c_stream__ or __arrow_c_array__\), got dict"):
        movra_frames.extract_frame({"id": [1]}, id_column="id", value_column="value")


# ---------------------------------------------------------------------------------------------
# 5. Result shapes: the keys as index (pandas) or leading columns (polars), dtypes kept.


def test_pandas_result_is_indexed_like_groupby_agg():
    pd = _library("pandas")
    frame = pd.DataFrame({"id": SHAPE_IDS, "kind": SHAPE_KINDS, "value": SHAPE_VALUES})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    peer = frame.groupby("id")["value"].agg(["mean", "max", "min", "sum", "count"])
    pd.testing.assert_index_equal(result.index, peer.index)
    pd.testing.assert_series_equal(result["mean"], peer["mean"], check_names=False)
    pd.testing.assert_series_equal(result["length"], peer["count"].astype(float),
                                   check_names=False)
    with_kind = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                           kind_column="kind")
    peer = frame.groupby(["id", "kind"])["value"].agg(["max"])
    pd.testing.assert_index_equal(with_kind.index, peer.index)
    pd.testing.assert_series_equal(with_kind["maximum"], peer["max"], check_names=False)
    # A pipeline step that takes numbers only gets numbers only.
    assert result.to_numpy().dtype == np.float64 and result.shape == (3, 10)


def _key_series(module_name, kind):
    pd = _library("pandas") if module_name == "pandas" else None
    pl = _library("polars") if module_name == "polars" else None
    values = {"categorical": ["x", "y", "x", "z", "y", "x", "z"],
              "datetime": np.array([3, 1, 3, 2, 1, 3, 2], dtype="datetime64[D]"),
              "Int64 with missing": [3, None, 3, 2, None, 3, 2],
              "uint8": np.array(SHAPE_IDS, dtype=np.uint8)}[kind]
    if pd is not None:
        dtype = {"categorical": "category", "Int64 with missing": "Int64"}.get(kind)
        return pd.Series(values, dtype=dtype)
    if kind == "categorical":
        return pl.Series(values, dtype=pl.Categorical)
    return pl.Series(values, dtype=pl.Int64 if kind.startswith("Int64") else None)


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("kind", ["categorical", "datetime", "Int64 with missing", "uint8"])
def test_key_dtypes_are_kept(library, kind):
    module = _library(library)
    ids = _key_series(library, kind)
    frame = module.DataFrame({"id": ids, "kind": SHAPE_KINDS, "value": SHAPE_VALUES})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        kind_column="kind")
    if library == "pandas":
        assert result.index.get_level_values("id").dtype == ids.dtype
        keys = list(ids.array)
    else:
        assert result.schema["id"] == ids.dtype
        keys = ids.to_list()
    assert_rows(result, model_table(list(zip(keys, SHAPE_KINDS)), SHAPE_VALUES))
    if kind == "Int64 with missing":  # missing ids last
        ordered = [key for key, _ in result_rows(result)]
        assert [k is None or k is _library("pandas").NA for k in ordered] == \
            [False] * 3 + [True]


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_empty_frame_gives_empty_result_of_the_same_shape(library):
    module = _library(library)
    columns = {"id": np.array([], dtype=np.int32), "value": np.array([], dtype=np.float32)}
    frame = module.table(columns) if library == "pyarrow" else module.DataFrame(columns)
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        features=["median", "length"])
    assert len(result) == 0
    if library == "pandas":
        assert list(result.columns) == ["median", "length"]
        assert result.index.name == "id" and result.index.dtype == np.int32
    else:
        assert list(result.column_names if library == "pyarrow" else result.columns) == \
            ["id", "median", "length"]


# ---------------------------------------------------------------------------------------------
# 6. Subsets of the features, in the order asked for.

SUBSETS = [["median"], ["length", "mean"], list(reversed(FEATURES)), ["sum_values"],
           ["maximum", "minimum", "absolute_maximum"], ["variance", "standard_deviation"]]


@pytest.mark.parametrize("library", ["pandas", "polars"])
@pytest.mark.parametrize("subset", SUBSETS, ids=["-".join(s)[:40] for s in SUBSETS])
def test_subsets_of_features(library, subset):
    module = _library(library)
    rng = np.random.default_rng(len(subset))
    ids = rng.integers(0, 6, size=60).tolist()
    values = (rng.normal(size=60) * 10.0 ** rng.integers(-3, 4, size=60)).tolist()
    frame = module.DataFrame({"id": ids, "value": values})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        features=subset)
    names = list(result.columns)
    assert names[-len(subset):] == subset and len(names) == len(subset) + (library != "pandas")
    assert_rows(result, model_table(ids, values), subset)


@pytest.mark.parametrize("subset", SUBSETS, ids=["-".join(s)[:40] for s in SUBSETS])
def test_subsets_of_extract_buffer(subset):
    values = np.array([3.0, -1.0, 2.5, 0.0, -0.0, 7.0])
    offsets = np.array([0, 2, 6], dtype=np.uint8)
    table = movra_frames.extract_buffer(values, offsets, features=subset)
    assert table.shape == (2, len(subset))
    for row, (a, b) in zip(table, [(0, 2), (2, 6)]):
        want = model_features(list(values[a:b]), True)
        assert all(same_float(x, want[name]) for x, name in zip(row, subset))


# ---------------------------------------------------------------------------------------------
# 2. Docstrings: the examples run and show what comes out.


def test_docstring_examples_run():
    import doctest

    _library("pandas")
    module = movra_frames
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    import importlib.util

    # extract_windows shows a polars frame too.
    names = ["extract_frame", "extract_buffer", "extract_ranges", "ArrowTable"]
    names += ["extract_windows"] if importlib.util.find_spec("polars") else []
    for name in names:
        for test in finder.find(getattr(module, name), name, globs={}):
            runner.run(test)
    assert runner.failures == 0 and runner.tries > 0


def test_docstring_states_the_one_nan_and_all_missing_results():
    text = " ".join(movra_frames.extract_frame.__doc__.split())
    assert ("a series of one NaN gives ``length`` 1.0, ``maximum`` and ``absolute_maximum`` "
            "-inf, ``minimum`` +inf") in text
    assert "An id whose values are all missing keeps its row, with ``length`` 0.0 and NaN" \
        in text


def test_pyarrow_table_through_pandas_where_polars_is_absent(python):
    _library("pandas")
    _library("pyarrow")
    done = python("""
        import sys
        sys.modules["polars"] = None  # any import of polars fails
        import pyarrow as pa
        import movra_frames
        table = pa.table({"id": pa.array(["b", "a", "b"], pa.string()),
                          "value": pa.array([1.5, None, -2.0], pa.float32())})
        result = movra_frames.extract_frame(table, id_column="id", value_column="value",
                                            features=["length", "sum_values"])
        assert isinstance(result, pa.Table), type(result)
        print(result.schema.field("id").type, result.column_names)
        print(result.to_pylist())
    """)
    assert done.returncode == 0, done.stderr
    schema, rows = done.stdout.splitlines()
    assert schema == "string ['id', 'length', 'sum_values']"
    assert rows == str([{"id": "a", "length": 0.0, "sum_values": NAN},
                        {"id": "b", "length": 2.0, "sum_values": -0.5}])
