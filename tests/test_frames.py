"""movra_frames.extract_frame on pandas and polars frames, against movra.extract_features.

pandas and polars have no wheels for every interpreter the suite runs on (polars none for
free-threaded builds); where one is missing its half of these tests is skipped with the reason.
"""

import math

import numpy as np
import pytest

import movra
import movra_frames
from conftest import run_python, same_float

FEATURES = movra_frames.FEATURES
MISSING = object()  # stands for every kind of missing id in the reference's keys


def _library(name):
    return pytest.importorskip(
        name, reason=f"{name} is not installed for this interpreter; "
        "the GIL venvs of `make matrix` install it and run these tests")


@pytest.fixture(params=["pandas", "polars"])
def library(request):
    return request.param, _library(request.param)


def make_frame(library, columns):
    return library[1].DataFrame(columns)


def flat(frame):
    """A result with its keys as leading columns: pandas results are indexed by them."""
    return frame if hasattr(frame, "to_dicts") else frame.reset_index()


def records(frame):
    """The rows of a result frame as dicts, for pandas and polars alike."""
    return frame.to_dicts() if hasattr(frame, "to_dicts") else flat(frame).to_dict("records")


def column_list(frame, name):
    return frame[name].to_list()


def key_of(value):
    if value is None:
        return MISSING
    if isinstance(value, float) and math.isnan(value):
        return MISSING
    try:
        import pandas as pd

        if value is pd.NA or value is pd.NaT:
            return MISSING
    except ImportError:
        pass
    return value


def reference(frame, key_columns, value_column="value", sort_column=None):
    """Features per key tuple, from series gathered row by row and one movra call each."""
    keys = list(zip(*(map(key_of, column_list(frame, name)) for name in key_columns)))
    values = [math.nan if key_of(v) is MISSING else v for v in column_list(frame, value_column)]
    rows = range(len(keys))
    if sort_column is not None:
        times = column_list(frame, sort_column)
        rows = sorted(rows, key=lambda i: times[i])  # stable: ties keep the frame's order
    series = {}
    for i in rows:
        series.setdefault(keys[i], []).append(values[i])
    return {
        key: movra.extract_features([{"s": np.array(v, dtype=np.float64)}])[0]["s"]
        for key, v in series.items()
    }


def assert_matches(result, expected, key_columns):
    result = flat(result)
    assert list(result.columns) == list(key_columns) + list(FEATURES)
    rows = records(result)
    assert len(rows) == len(expected)
    for row in rows:
        key = tuple(key_of(row[name]) for name in key_columns)
        want = expected[key]
        for feature in FEATURES:
            got = row[feature]
            assert same_float(got, want[feature]), (key, feature, got, want[feature])


def shuffled_columns(seed, ids=40, max_length=30, specials=True):
    """Long columns of `ids` series of random lengths, rows in random order."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, max_length, size=ids)
    values = rng.normal(size=lengths.sum()) * 10.0 ** rng.integers(-3, 4, size=lengths.sum())
    if specials:
        values[rng.integers(0, len(values), size=5)] = -0.0
        values[rng.integers(0, len(values), size=2)] = np.inf
    order = rng.permutation(len(values))
    return {
        "id": np.repeat(rng.permutation(ids) * 7 - 50, lengths)[order],
        "time": np.concatenate([rng.integers(0, 5, size=n) for n in lengths])[order],
        "value": values[order],
    }


# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, 1])
def test_matches_extract_features(library, seed):
    frame = make_frame(library, shuffled_columns(seed))
    if library[0] == "pandas":  # positions count, not labels: an index left over by a filter
        frame.index = np.random.default_rng(seed).permutation(len(frame)) * 3 + 100
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert_matches(result, reference(frame, ["id"]), ["id"])
    assert column_list(flat(result), "id") == sorted(set(column_list(frame, "id")))
    assert all(str(result[name].dtype).lower() == "float64" for name in FEATURES)


@pytest.mark.parametrize("time_dtype", ["int64", "float64", "datetime64[ms]"])
def test_sort_column_orders_each_series_and_ties_keep_frame_order(library, time_dtype):
    columns = shuffled_columns(2)  # times 0..4: many ties
    columns["time"] = columns["time"].astype(time_dtype)
    frame = make_frame(library, columns)
    result = movra_frames.extract_frame(
        frame, id_column="id", value_column="value", sort_column="time")
    expected = reference(frame, ["id"], sort_column="time")
    assert_matches(result, expected, ["id"])
    # The order matters: the same series in frame order differ somewhere.
    unsorted = reference(frame, ["id"])
    assert any(not same_float(expected[k]["variance"], unsorted[k]["variance"])
               or not same_float(expected[k]["sum_values"], unsorted[k]["sum_values"])
               for k in expected)


def test_kind_column_gives_one_row_per_present_pair(library):
    columns = shuffled_columns(3)
    rng = np.random.default_rng(3)
    columns["kind"] = rng.choice(["temperature", "pressure", "flow"], size=len(columns["id"]))
    frame = make_frame(library, columns)
    result = movra_frames.extract_frame(
        frame, id_column="id", value_column="value", kind_column="kind", sort_column="time")
    expected = reference(frame, ["id", "kind"], sort_column="time")
    assert_matches(result, expected, ["id", "kind"])
    pairs = list(zip(column_list(flat(result), "id"), column_list(flat(result), "kind")))
    assert pairs == sorted(set(pairs))


@pytest.mark.parametrize("missing", ["nan", "null"])
def test_missing_value_in_a_series_is_a_value_error_naming_the_id(library, missing, capfd):
    if missing == "null" and library[0] == "pandas":
        values = library[1].array([1.0, 5.0, 2.0, None], dtype="Float64")
    else:
        values = [1.0, 5.0, 2.0, None if missing == "null" else math.nan]
    frame = make_frame(library, {"id": [1, 1, 2, 2], "value": values})
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_frame(frame, id_column="id", value_column="value", skipna=False)
    assert str(caught.value) == ("cannot take the median of id 2: it holds a NaN among its 2 "
                                 "values (skipna=True leaves missing values out)")
    assert capfd.readouterr().err == ""


def test_series_of_one_missing_value_gives_nan_features(library):
    frame = make_frame(library, {"id": [1, 2, 2], "value": [math.nan, 2.0, 3.0]})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        skipna=False)
    assert_matches(result, reference(frame, ["id"]), ["id"])
    assert math.isnan(records(result)[0]["median"])


@pytest.mark.parametrize("kind_column", [None, "kind"])
def test_empty_frame_gives_empty_frame(library, kind_column):
    name, module = library
    columns = {"id": np.array([], dtype=np.int32), "kind": np.array([], dtype=str),
               "value": np.array([], dtype=np.float64)}
    frame = make_frame(library, columns)
    result = flat(movra_frames.extract_frame(
        frame, id_column="id", value_column="value", kind_column=kind_column))
    keys = ["id"] if kind_column is None else ["id", "kind"]
    assert list(result.columns) == keys + list(FEATURES)
    assert len(result) == 0
    assert result["id"].dtype == frame["id"].dtype


def id_columns(name, module, kind):
    """Ten distinct ids of one dtype (two missing where the dtype has a missing value)."""
    if kind == "int64":
        return np.arange(10, dtype=np.int64) * -3
    if kind == "uint8":
        return np.arange(10, dtype=np.uint8)
    if kind == "float with missing":
        return [0.5, -1.5, None, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, -0.25]
    if kind == "str with missing":
        return ["b", "a", None, "ä", "", "z", "bb", "ab", "10", "9"]
    if kind == "categorical":
        values = ["x", "y", "z", "w", "v", "u", "t", "s", "r", "q"]
        if name == "pandas":
            return module.Categorical(values)
        return module.Series(values, dtype=module.Categorical)
    if kind == "datetime":
        return np.arange(10).astype("datetime64[D]").astype("datetime64[ns]")
    if kind == "bool":
        return [True, False] * 5
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["int64", "uint8", "float with missing", "str with missing",
                                  "categorical", "datetime", "bool"])
def test_id_dtypes(library, kind):
    name, module = library
    ids = id_columns(name, module, kind)
    rng = np.random.default_rng(4)
    take = rng.integers(0, 10, size=200)
    if name == "pandas":
        id_series = module.Series(ids).take(take).reset_index(drop=True)
    else:
        id_series = module.Series("id", ids).gather(take)
    frame = make_frame(library, {"id": id_series, "value": rng.normal(size=200)})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert_matches(result, reference(frame, ["id"]), ["id"])
    result = flat(result)
    assert result["id"].dtype == frame["id"].dtype
    present = {key_of(v) for v in column_list(frame, "id")}
    assert len(result) == len(present)
    if MISSING in present:  # missing ids are a group of their own, after all others
        assert key_of(column_list(result, "id")[-1]) is MISSING


def test_pandas_object_ids_of_mixed_types():
    pd = _library("pandas")
    ids = np.array([2, "b", 2, 1.5, "a", "b", 1.5, (1, 2)], dtype=object)
    frame = pd.DataFrame({"id": ids, "value": np.arange(8.0)})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert_matches(result, reference(frame, ["id"]), ["id"])


def test_rows_in_order_are_grouped_in_place(library):
    """Ids in ascending runs over a float64 column without missing entries: the column itself
    is the buffer of the series, not a copy."""
    from movra_frames import _grouping

    frame = make_frame(library, {"id": np.repeat(np.arange(50), 3), "value": np.arange(150.0)})
    values = frame["value"]
    grouped, offsets, keys = _grouping.group_frame(library[0], frame["id"], values)
    assert np.shares_memory(grouped, values.to_numpy())
    assert offsets.tolist() == list(range(0, 151, 3))
    assert list(keys[0]) == list(range(50))


def test_extract_frame_does_not_import_movra(library):
    done = run_python(f"""
        import sys
        import {library[0]} as module
        import movra_frames
        frame = module.DataFrame({{"id": [2, 1, 2], "value": [1.0, 2.0, 3.0]}})
        movra_frames.extract_frame(frame, id_column="id", value_column="value")
        assert "movra" not in sys.modules
    """)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"id_column": "mean", "value_column": "value"}, ValueError, "clash"),
        ({"id_column": "id", "value_column": "value", "kind_column": "id"}, ValueError, "both"),
        ({"id_column": "id", "value_column": "flag"}, TypeError, "booleans"),
    ],
    ids=["id-is-a-feature", "id-is-kind", "boolean-values"],
)
def test_rejections(library, arguments, error, text):
    frame = make_frame(library, {"id": [1, 2], "mean": [1, 2], "value": [1.0, 2.0],
                                 "flag": [True, False]})
    with pytest.raises(error, match=text):
        movra_frames.extract_frame(frame, **arguments)


def test_extract_buffer_equals_one_call_per_series():
    rng = np.random.default_rng(6)
    values = rng.normal(size=100)
    values[[3, 50]] = -0.0, np.inf
    offsets = [0, 1, 40, 99, 100]
    table = movra_frames.extract_buffer(values, offsets)
    assert table.shape == (4, 10) and table.dtype == np.float64
    for row, a, b in zip(table, offsets[:-1], offsets[1:]):
        want = movra.extract_features([{"s": values[a:b].copy()}])[0]["s"]
        assert all(same_float(x, want[name]) for x, name in zip(row, FEATURES))
    assert movra_frames.extract_buffer(values, [7]).shape == (0, 10)


@pytest.mark.parametrize("offsets", [[], [[0, 1]], [-1, 5], [0, 101], [0, 5, 4, 10]],
                         ids=["empty", "two-dimensional", "negative", "past-the-end", "falling"])
def test_extract_buffer_rejects_offsets_outside_the_buffer(offsets):
    with pytest.raises(ValueError, match="offsets"):
        movra_frames.extract_buffer(np.zeros(100), offsets)


def test_not_a_frame():
    with pytest.raises(TypeError, match="expected a pandas DataFrame, a polars DataFrame"):
        movra_frames.extract_frame({"id": [1]}, id_column="id", value_column="value")


def test_imports_without_pandas_or_polars():
    code = """
        import sys
        sys.modules["pandas"] = sys.modules["polars"] = None  # any import of them fails
        import movra_frames
        assert movra_frames.__all__ == ["FEATURES", "ArrowTable", "FeatureName",
                                        "extract_buffer", "extract_dask", "extract_frame",
                                        "extract_ranges", "extract_windows"]
        print(",".join(movra_frames.FEATURES))
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ",".join(
        ["absolute_maximum", "mean", "median", "variance", "standard_deviation", "length",
         "maximum", "minimum", "root_mean_square", "sum_values"])

