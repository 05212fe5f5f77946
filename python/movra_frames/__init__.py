"""Long pandas or polars frames in, one row of features per series out.

A long frame holds many series in a few columns: an id saying which series a row belongs to, a
value, often a time to order the rows by, sometimes a kind when one id has several series.
`extract_frame` groups the rows of such a frame into one float64 buffer, computes the features
of every series in it in native code, and returns them as a frame of the same library, with the
features as columns in the order of `FEATURES`. `extract_buffer` does the same for series given
as one flat float64 buffer and offsets. Both compute in the compiled `movra_frames._native`,
built from movra's own native core and sharing its pool of threads; movra is not imported.

The rows are grouped without a Python loop over rows, and the values are gathered once into one
contiguous float64 buffer in that order (not at all when the frame is already in order and its
value column has no missing entries).

pandas and polars are optional: each is imported only when a frame of that library comes in.
"""

import sys

import numpy as np

from . import _grouping, _native
from ._features import FEATURES

__all__ = ["FEATURES", "extract_buffer", "extract_frame"]


def extract_frame(df, *, id_column, value_column, sort_column=None, kind_column=None):
    """The ten features of every series of a long pandas or polars frame, as a frame.

    A series is the rows of one value of `id_column` (of one pair of `id_column` and
    `kind_column` values where `kind_column` is given), taken in the order of `sort_column`
    where it is given (rows that tie keep their order in `df`) and in the order of `df`
    otherwise. Missing ids and kinds form groups of their own.

    `value_column` must hold real numbers that float64 holds exactly: floats, integers up to 32
    bits, 64-bit integers within 2^53 (pandas: also its nullable and pyarrow-backed dtypes;
    polars: also columns with nulls), converted once while the rows are grouped.

    Returns a frame of the library of `df` with a default index: the column `id_column`, then
    `kind_column` where given, then the feature columns in the order of `FEATURES`, all float64
    and equal bit for bit to what `movra.extract_features` gives for the same series. There is
    one row per series, in ascending order of id (then of kind) as the frame library sorts them,
    missing ones last; pandas object ids that it cannot sort keep the order of their first
    appearance. Id and kind keep their dtype.

    Missing values: a missing value (NaN, None, pandas NA, polars null) is NaN, as in movra: a
    series of two or more values holding a NaN has no median, and the call raises `ValueError`
    naming the first such series. A series of one NaN gives -inf for maximum and
    absolute_maximum, +inf for minimum, and NaN for the rest but length.

    An empty frame gives an empty frame with the same columns, id and kind of the same dtype.

    Raises `TypeError` for a frame of another library, a value column of another dtype or a
    64-bit integer value that float64 cannot hold, and
    `ValueError` when the id or kind column would clash with a feature column or with each
    other.
    """
    _check_names(id_column, kind_column)
    library = _library_of(df)
    values, offsets, keys = _grouping.group_frame(
        library, df[id_column], df[value_column],
        kinds=None if kind_column is None else df[kind_column],
        sort_by=None if sort_column is None else df[sort_column],
        skipna=False, value_name=value_column)
    table = _native.extract(values, offsets, describe=_describer(library, keys))
    return _grouping.result_of(library)(keys, table)


def _describer(library, keys):
    """Names series i by its id (and kind) in the error for a series without a median."""
    def key(column, i):
        value = column.iloc[i] if library == "pandas" else column[i]
        return value.item() if isinstance(value, np.generic) else value

    def describe(i):
        names = ("id", "kind")
        return ", ".join(f"{name} {key(column, i)!r}" for name, column in zip(names, keys))

    return describe


# ---------------------------------------------------------------------------------------------
# What both libraries share: checks, and the features of one flat buffer.


def _check_names(id_column, kind_column):
    for name in (id_column, kind_column):
        if name in FEATURES:
            raise ValueError(f"column {name!r} would clash with the feature column of that name")
    if id_column == kind_column:
        raise ValueError(f"id_column and kind_column are both {id_column!r}")


def _library_of(df):
    for name in ("pandas", "polars"):
        module = sys.modules.get(name)
        if module is not None and isinstance(df, module.DataFrame):
            return name
    raise TypeError(f"expected a pandas or polars DataFrame, got {type(df).__qualname__}")


def extract_buffer(values, offsets, *, skipna=False):
    """The features of the series values[offsets[i]:offsets[i + 1]] of one float64 buffer.

    `values` is a one-dimensional contiguous float64 NumPy array, `offsets` a non-decreasing
    array (or sequence) of integer positions in it, from 0 or more to len(values) at most. The
    series are read in place by native code, in parallel, with no Python object per series.
    Returns a float64 array (len(offsets) - 1, 10), the features in the order of `FEATURES`,
    each row equal bit for bit to what `movra.extract_features` gives for that series.

    With `skipna` each series is computed over its values other than NaN, and a series with
    none left gets length 0 and NaN for the other features. Without it, an empty series, or a
    NaN in a series of two or more values, has no median: `ValueError` naming the first such
    series.
    """
    return _native.extract(values, _positions(offsets), skipna=skipna)


def _positions(offsets):
    """Offsets as an integer array; an empty sequence stays an (empty) integer array."""
    if isinstance(offsets, np.ndarray):
        return offsets
    bounds = np.asarray(offsets)
    return bounds.astype(np.intp) if bounds.size == 0 and bounds.dtype == np.float64 else bounds
