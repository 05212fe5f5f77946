"""movra_frames on the keys and labels pandas allows and users trip over: values hidden under a
mask.

Expected numbers come from the pure-Python feature model on the test's own lists.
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
    """The features of `row` (a pandas Series: those it has) are those of the series xs."""
    for name, want in _model(xs).items():
        if name in row.index:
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
    rows = result.to_pandas() if library == "pyarrow" else result
    if library != "pandas":
        rows = rows.to_pandas().set_index("id") if library == "polars" else rows.set_index("id")
    first, second = rows.loc[1], rows.loc[2]
    _assert_features(second, [7.0, 1.0])
    if skipna:
        _assert_features(first, [5.0])
    else:  # the missing value is a NaN
        assert first["length"] == 2.0
        assert math.isnan(first["sum_values"]) and math.isnan(first["mean"])
        assert first["maximum"] == 5.0
