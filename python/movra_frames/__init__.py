"""Long pandas or polars frames in, one row of features per series out, through movra.

A long frame holds many series in a few columns: an id saying which series a row belongs to, a
value, often a time to order the rows by, sometimes a kind when one id has several series.
`extract_frame` turns such a frame into one batch for `movra.extract_features` and its result
back into a frame of the same library, with the features as columns in the order of `FEATURES`.
`extract_buffer` does the same for series given as one flat float64 buffer and offsets.

The rows are grouped by a stable sort of integer codes of the ids (never a Python loop over
rows), the values are gathered once into one contiguous float64 buffer in that order, and every
series handed to movra is a view into that buffer, so the numbers are copied once (not at all
when the frame is already in order and its value column has no missing entries).

pandas and polars are optional: each is imported only when a frame of that library comes in.
"""

import operator
import sys
from itertools import chain

import numpy as np

import movra

from . import _grouping
from ._features import FEATURES

__all__ = ["FEATURES", "extract_buffer", "extract_frame"]


# Every series goes to movra as a dict of its own under this one name.
_SERIES = "values"
_series_of = operator.itemgetter(_SERIES)
_feature_row = operator.itemgetter(*FEATURES)


def extract_frame(df, *, id_column, value_column, sort_column=None, kind_column=None):
    """The ten features of every series of a long pandas or polars frame, as a frame.

    A series is the rows of one value of `id_column` (of one pair of `id_column` and
    `kind_column` values where `kind_column` is given), taken in the order of `sort_column`
    where it is given (rows that tie keep their order in `df`) and in the order of `df`
    otherwise. Missing ids and kinds form groups of their own.

    `value_column` must hold float64 (pandas: also the nullable "Float64"; polars: Float64).

    Returns a frame of the library of `df` with a default index: the column `id_column`, then
    `kind_column` where given, then the feature columns in the order of `FEATURES`, all float64
    and equal bit for bit to what `movra.extract_features` gives for the same series. There is
    one row per series, in ascending order of id (then of kind) as the frame library sorts them,
    missing ones last; pandas object ids that it cannot sort keep the order of their first
    appearance. Id and kind keep their dtype.

    Missing values: a missing value (NaN, None, pandas NA, polars null) is NaN for movra, as in
    the core: a series of two or more values holding a NaN makes the median fail, and the call
    raises movra's `PanicError`, a `BaseException` (catch it with `except BaseException`). A
    series of one NaN gives NaN features.

    An empty frame gives an empty frame with the same columns, id and kind of the same dtype.

    Raises `TypeError` for a frame of another library or a value column of another dtype, and
    `ValueError` when the id or kind column would clash with a feature column or with each
    other.
    """
    _check_names(id_column, kind_column)
    library = _library_of(df)
    key_columns = [id_column] if kind_column is None else [id_column, kind_column]
    buffer, starts, keys = _grouping.grouping_of(library)(df, key_columns, value_column, sort_column)
    table = extract_buffer(buffer, starts)
    return _grouping.result_of(library)(keys, table)


# ---------------------------------------------------------------------------------------------
# What both libraries share: checks, and one batch of views into one buffer.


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


def extract_buffer(values, offsets):
    """The features of the series values[offsets[i]:offsets[i + 1]] of one float64 buffer.

    `values` is a one-dimensional float64 NumPy array, `offsets` a non-decreasing sequence of
    positions in it (len(values) at most). Every series goes to `movra.extract_features` as a
    view of `values`, without a copy. Returns a float64 array (len(offsets) - 1, 10), the
    features in the order of `FEATURES`. An empty series, or a NaN in a series of two or more
    values, raises movra's `PanicError`, as extract_features does.
    """
    bounds = np.asarray(offsets)
    if bounds.ndim != 1 or len(bounds) == 0:
        raise ValueError("offsets must be a non-empty one-dimensional sequence")
    if bounds[0] < 0 or bounds[-1] > len(values) or bool(np.any(bounds[1:] < bounds[:-1])):
        raise ValueError(f"offsets must rise from 0 or more to at most {len(values)}")
    bounds = bounds.tolist()
    batch = [{_SERIES: values[a:b]} for a, b in zip(bounds[:-1], bounds[1:])]
    results = movra.extract_features(batch)
    rows = map(_feature_row, map(_series_of, results))
    table = np.fromiter(chain.from_iterable(rows), np.float64, count=len(results) * len(FEATURES))
    return table.reshape(len(results), len(FEATURES))
