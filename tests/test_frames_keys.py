"""movra_frames on the keys and labels pandas allows and users trip over: values hidden under a
mask, object ids of several types and missing ones, a column labelled None, ids that do not
hash, and offsets beyond 64 bits; each with the exact message where the call is refused.

Expected numbers come from the pure-Python feature model on the test's own lists; the order of
object ids from the rule extract_frame documents, written out by hand for every case.
"""

import math

import numpy as np
import pytest

import feature_model
import movra_frames
from conftest import same_float


def _library(name):
    return pytest.importorskip(
        name, reason=f"{name} is not installed for this interpreter; "
        "the GIL venvs of `make matrix` install it and run these tests")


def _model(xs):
    """{feature: value} of one series of present values."""
    return {name: function(xs) for name, function in feature_model.FEATURES.items()}


def _assert_features(row, xs):
    """The features of `row` (a pandas Series or a dict: those it has) are those of the series
    xs."""
    for name, want in _model(xs).items():
        if name in row.keys():
            assert same_float(row[name], want), (name, row[name], want)


# ---------------------------------------------------------------------------------------------
# Values under a mask are never looked at: the slot of a missing value may hold anything, here
# an integer float64 would round, which a present value is refused for.

HIDDEN = 2**60 + 1


def _masked_pandas_int64():
    pd = _library("pandas")
    data = np.array([5, HIDDEN, 7, 1], dtype=np.int64)
    return pd.arrays.IntegerArray(data, np.array([False, True, False, False]))


def _masked_pandas_uint64():
    pd = _library("pandas")
    data = np.array([5, 2**64 - 1, 7, 1], dtype=np.uint64)
    return pd.arrays.IntegerArray(data, np.array([False, True, False, False]))


def _masked_arrow():
    """An Arrow int64 array whose null slot holds HIDDEN in its data buffer."""
    pa = _library("pyarrow")
    validity = pa.py_buffer(bytes([0b1101]))
    data = pa.py_buffer(np.array([5, HIDDEN, 7, 1], dtype=np.int64).tobytes())
    array = pa.Array.from_buffers(pa.int64(), 4, [validity, data], null_count=1)
    assert array.to_pylist() == [5, None, 7, 1]
    return array


def _masked_pandas_arrow():
    pd = _library("pandas")
    return pd.array(pd.arrays.ArrowExtensionArray(_masked_arrow()))


MASKED = {
    "pandas Int64": ("pandas", _masked_pandas_int64),
    "pandas UInt64": ("pandas", _masked_pandas_uint64),
    "pandas int64[pyarrow]": ("pandas", _masked_pandas_arrow),
    "polars Int64 from Arrow": ("polars", _masked_arrow),
    "pyarrow int64": ("pyarrow", _masked_arrow),
}


@pytest.mark.parametrize("skipna", [True, False])
@pytest.mark.parametrize("case", list(MASKED))
def test_a_value_under_the_mask_is_never_inspected(case, skipna):
    library, build = MASKED[case]
    values = build()
    ids = [1, 1, 2, 2]
    if library == "pandas":
        frame = _library("pandas").DataFrame({"id": ids, "value": values})
    elif library == "polars":
        pl = _library("polars")
        frame = pl.DataFrame({"id": ids, "value": pl.from_arrow(values)})
    else:
        frame = _library("pyarrow").table({"id": ids, "value": values})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                        skipna=skipna, features=None if skipna else [
                                            "length", "sum_values", "mean", "maximum"])
    if library == "pandas":
        first, second = result.loc[1], result.loc[2]
    else:  # a polars frame or a pyarrow Table, read without pandas
        listed = result.to_dicts() if hasattr(result, "to_dicts") else result.to_pylist()
        first, second = ({row["id"]: row for row in listed}[key] for key in (1, 2))
    _assert_features(second, [7.0, 1.0])
    if skipna:
        _assert_features(first, [5.0])
    else:  # the missing value is a NaN
        assert first["length"] == 2.0
        assert math.isnan(first["sum_values"]) and math.isnan(first["mean"])
        assert first["maximum"] == 5.0


@pytest.mark.parametrize("dtype, hidden", [("int64", HIDDEN), ("uint64", 2**64 - 1)])
@pytest.mark.parametrize("skipna", [True, False])
def test_native_grouping_never_reads_a_masked_slot(dtype, hidden, skipna):
    from movra_frames import _native

    codes = np.array([1, 0, 0, 1], dtype=np.int64)
    values = np.array([7, 5, hidden, 1], dtype=dtype)
    mask = np.array([False, False, True, False])
    grouped, offsets, _ = _native.group_codes(codes, 2, values, missing=mask, skipna=skipna)
    want = [5.0, 7.0, 1.0] if skipna else [5.0, math.nan, 7.0, 1.0]
    assert list(offsets) == ([0, 1, 3] if skipna else [0, 2, 4])
    assert all(map(same_float, grouped.tolist(), want)), grouped
    with pytest.raises(TypeError, match=f"^column 'value' holds {hidden}, which float64"):
        _native.group_codes(codes, 2, values, missing=np.zeros(4, dtype=bool), skipna=skipna)


# ---------------------------------------------------------------------------------------------
# Order of object ids: ascending where they order among themselves, every missing one (None,
# NaN, NA, NaT) in one group, last. Where they do not order, the ids that are not str come
# first and the str ones after them, each part ascending where it orders among itself and in
# order of first appearance where it does not.

OBJECT_IDS = {
    "ints and None": ([3, None, 1, 2, None], [1, 2, 3, None]),
    "strs and None": (["b", None, "a", "b"], ["a", "b", None]),
    "NaN, None, NA and NaT": ([2.5, math.nan, None, "NA", 1, "NaT"], [1, 2.5, math.nan]),
    "numbers and strs": (["x", 1, "y", 2.5], [1, 2.5, "x", "y"]),
    "numbers, strs and None": (["y", None, 2, "x", 1.5], [1.5, 2, "x", "y", None]),
    "bytes and None": ([b"b", None, b"a"], [b"a", b"b", None]),
    "bytes, int, str": ([b"b", "a", 1, b"a", None], [b"b", 1, b"a", "a", None]),
    "tuples and strs": ([(1, 2), "x", (0, 1), "x"], [(0, 1), (1, 2), "x"]),
    "only missing ones": ([None, math.nan, None], [None]),
}


def _object_column(ids):
    """The ids as a pandas object column; "NA" and "NaT" stand for pd.NA and pd.NaT."""
    pd = _library("pandas")
    stand_in = {"NA": pd.NA, "NaT": pd.NaT}
    column = np.empty(len(ids), dtype=object)
    column[:] = [stand_in.get(x, x) if isinstance(x, str) else x for x in ids]
    return pd.Series(column, dtype=object)


def _same_key(a, b):
    pd = _library("pandas")
    if pd.isna(a) is True or pd.isna(b) is True:
        return pd.isna(a) is True and pd.isna(b) is True
    return type(a) is type(b) and a == b


@pytest.mark.filterwarnings("error")  # pandas' own sort of such keys warns, and will raise
@pytest.mark.parametrize("as_kind", [False, True], ids=["id", "kind"])
@pytest.mark.parametrize("case", list(OBJECT_IDS))
def test_order_of_object_ids(case, as_kind):
    pd = _library("pandas")
    ids, order = OBJECT_IDS[case]
    keys = _object_column(ids)
    values = [float(2**i) for i in range(len(ids))]  # a group's sum says which rows it holds
    columns = {"key": keys, "value": values, "one": 0}
    frame = pd.DataFrame(columns)
    if as_kind:
        result = movra_frames.extract_frame(frame, id_column="one", kind_column="key",
                                            value_column="value")
        got = [kind for _, kind in result.index]
    else:
        result = movra_frames.extract_frame(frame, id_column="key", value_column="value")
        got = list(result.index)
    assert len(got) == len(order) and all(map(_same_key, got, order)), got
    assert (result.index.levels[1] if as_kind else result.index).dtype == object
    for position, key in enumerate(order):
        rows = [values[i] for i in range(len(ids)) if _same_key(keys[i], key)]
        _assert_features(result.iloc[position], rows)


# ---------------------------------------------------------------------------------------------
# A column labelled None: pandas allows it, and it works as id or value column. None as
# sort_column or kind_column means that there is none.


def test_pandas_column_labelled_none_as_value_column():
    pd = _library("pandas")
    frame = pd.DataFrame({None: [1.0, 2.0, 4.0], "id": [7, 7, 8]})
    result = movra_frames.extract_frame(frame, id_column="id", value_column=None)
    _assert_features(result.loc[7], [1.0, 2.0])
    _assert_features(result.loc[8], [4.0])


def test_pandas_column_labelled_none_as_id_column():
    pd = _library("pandas")
    frame = pd.DataFrame({None: ["b", "a", "b"], "v": [1.0, 2.0, 4.0]})
    result = movra_frames.extract_frame(frame, id_column=None, value_column="v")
    assert result.index.name is None and list(result.index) == ["a", "b"]
    _assert_features(result.loc["a"], [2.0])
    _assert_features(result.loc["b"], [1.0, 4.0])


NONE_LABEL_ERRORS = [
    ("pandas", {"id_column": "id", "value_column": None}, KeyError,
     "value_column None is not a column of the frame; its columns are 'id', 'v'"),
    ("pandas", {"id_column": None, "value_column": None}, ValueError,
     "value_column None is also the id or kind column"),
    ("polars", {"id_column": "id", "value_column": None}, TypeError,
     "value_column must name one column of the polars frame by its str name, not the "
     "NoneType None"),
]


@pytest.mark.parametrize("library, arguments, error, message", NONE_LABEL_ERRORS,
                         ids=["pandas-missing", "pandas-id-is-value", "polars"])
def test_none_as_a_column_label_refused(library, arguments, error, message):
    module = _library(library)
    frame = module.DataFrame({"id": [1, 2], "v": [1.0, 2.0]})
    with pytest.raises(error) as caught:
        movra_frames.extract_frame(frame, **arguments)
    assert caught.value.args[0] == message


# ---------------------------------------------------------------------------------------------
# Ids, kinds and sort keys that do not hash.

UNHASHABLE = [
    ("id_column", [[1], [1], [2]], "list"),
    ("kind_column", [{"a": 1}, "x", [2]], "dict, list"),
    ("sort_column", [[3], [1], [2]], "list"),
]


@pytest.mark.parametrize("keyword, column, kinds", UNHASHABLE, ids=["id", "kind", "sort"])
def test_unhashable_keys_name_the_column(keyword, column, kinds):
    pd = _library("pandas")
    cells = np.empty(3, dtype=object)
    cells[:] = column
    frame = pd.DataFrame({"id": [1, 1, 2], "key": cells, "value": [1.0, 2.0, 3.0]})
    arguments = {"id_column": "id", "value_column": "value", keyword: "key"}
    with pytest.raises(TypeError) as caught:
        movra_frames.extract_frame(frame, **arguments)
    assert str(caught.value) == (
        f"{keyword} 'key' holds {kinds} values, which cannot be hashed and so cannot be "
        "grouped or ordered; convert them to hashable ones first, e.g. with "
        "df['key'].map(tuple) for lists or df['key'].astype(str)")


# ---------------------------------------------------------------------------------------------
# Offsets beyond 64 bits, which NumPy holds as Python ints in an object array.

WIDE_OFFSETS = [
    ([0, 2**70], 1, 2**70),
    ([-(2**70), 0], 0, -(2**70)),
    (np.array([0, 1, 2**64], dtype=object), 2, 2**64),
]


@pytest.mark.parametrize("offsets, position, value", WIDE_OFFSETS,
                         ids=["list", "negative", "object array"])
def test_offsets_beyond_64_bits(offsets, position, value):
    with pytest.raises(ValueError) as caught:
        movra_frames.extract_buffer(np.zeros(3), offsets)
    assert str(caught.value) == (
        f"offsets[{position}] = {value} does not fit in a 64-bit integer; offsets are "
        "positions in values, from 0 to at most len(values)")


def test_offsets_of_python_ints_in_an_object_array():
    values = np.array([1.0, 2.0, 4.0])
    bounds = np.array([0, 2, 3], dtype=object)
    got = movra_frames.extract_buffer(values, bounds)
    assert got.tobytes() == movra_frames.extract_buffer(values, [0, 2, 3]).tobytes()
    with pytest.raises(TypeError, match="^offsets must hold integers, not object$"):
        movra_frames.extract_buffer(values, np.array([0, "3"], dtype=object))
