"""Long pandas, polars or pyarrow frames in, one row of features per series out.

A long frame holds many series in a few columns: an id saying which series a row belongs to, a
value, often a time to order the rows by, sometimes a kind when one id has several series.
`extract_frame` computes movra's features of every series of such a frame and returns them as a
frame of the same library, with the features as columns in the order of `FEATURES`.
`extract_buffer` does the same for series held as one flat buffer and the offsets of its
series, `extract_ranges` for ranges of such a buffer that may overlap, `extract_windows` for
windows over every series of a frame (by count or by time), and `extract_dask` for a Dask
DataFrame, partition by partition on the workers.

pandas, polars, pyarrow and Dask are optional: none is imported until a frame of it comes in.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt

from . import _input, _native, _pipeline, _result, _wide, _wide_windows, _windows
from ._arrow_table import ArrowTable
from ._features import FEATURES, FeatureName

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd
    import polars as pl
    import pyarrow as pa

__all__ = ["FEATURES", "ArrowTable", "FeatureName", "extract_buffer", "extract_dask",
           "extract_frame", "extract_ranges", "extract_windows"]


def _extract(values: npt.NDArray[np.float64] | list[npt.NDArray[np.float64]],
             offsets: Any, features: tuple[int, ...], skipna: bool,
             describe: Callable[[int], str] | None, aside: Any = None) -> npt.NDArray[np.float64]:
    return _native.extract(values, offsets, features=features, skipna=skipna, describe=describe,
                           aside=aside)


# ---------------------------------------------------------------------------------------------
# Frames


@overload
def extract_frame(
    df: pl.DataFrame | pl.LazyFrame, *, id_column: str, value_column: str | Sequence[str],
    sort_column: str | None = None, kind_column: str | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> pl.DataFrame: ...


@overload
def extract_frame(
    df: pd.DataFrame, *, id_column: Hashable, value_column: Hashable | list[Hashable],
    sort_column: Hashable | None = None, kind_column: Hashable | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> pd.DataFrame: ...


@overload
def extract_frame(
    df: pa.Table | pa.RecordBatch | pa.RecordBatchReader, *, id_column: str,
    value_column: str | Sequence[str], sort_column: str | None = None,
    kind_column: str | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> pa.Table: ...


def extract_frame(
    df: Any, *, id_column: Hashable, value_column: Hashable | Sequence[Hashable],
    sort_column: Hashable | None = None, kind_column: Hashable | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> Any:
    """Compute the features of every series of a long frame.

    A series is the rows of one value of `id_column` (of one pair of `id_column` and
    `kind_column` values where `kind_column` is given), in the order of `sort_column` where it
    is given and in the order of `df` otherwise (rows that tie keep their order in `df`).
    Missing ids (None, NaN, NA, NaT, null) form one group, after all others; so do missing
    kinds.

    Parameters
    ----------
    df : pandas.DataFrame, polars.DataFrame, polars.LazyFrame, pyarrow.Table, RecordBatch, RecordBatchReader, or an object with ``__arrow_c_stream__`` or ``__arrow_c_array__``
        The long frame, one row per point. A LazyFrame is collected with only the columns
        named here. Arrow data is read through the Arrow C data interface (pyarrow is not
        needed for it), only the columns named here, numbers, booleans, dates, times,
        timestamps and durations from their own buffers (a column of one chunk is not
        copied); a RecordBatchReader or another stream is read once (the call consumes it).
        Ids, kinds and sort columns of other Arrow types (decimals, ...) are taken from a
        pyarrow Table, and refused with a TypeError from other Arrow objects.
    id_column : str or hashable label
        The column whose values say which series a row belongs to; for pandas it may also
        name an index level (a level of a MultiIndex included), and a column labelled None.
    value_column : str or hashable label, or a list of them
        The column of the values (pandas: also one labelled None), or a list of several value
        columns (a wide frame: one row per time, one column per sensor; a tuple too, but for
        pandas, where a tuple is one label as in ``df[...]``): each is a series per id, with
        its own missing values, as if the columns were melted into one first (below). Taken,
        for each: float16, float32
        and float64; integers of up to 32 bits; int64 and uint64 when float64 holds every
        value present exactly (all within ±2**53 do; a value it would round is a TypeError
        naming it; what a missing slot holds under its mask is never looked at); pandas'
        nullable Float32/Float64/Int*/UInt* and pyarrow-backed floats and integers
        (``"double[pyarrow]"``); polars' Float32/Float64 and integers. Booleans, datetimes,
        durations and the rest are refused with a conversion that works on the column
        (``df["v"].astype("float64")`` where 1.0 and 0.0 are meant, seconds since 1970 for
        datetimes, ``df["v"].dt.total_seconds()`` for timedeltas).
    sort_column : str or hashable label, optional
        The column (pandas: or index level) to order each series by, such as a time stamp;
        rows whose sort values are missing come last in their series. None: no sort.
    kind_column : str or hashable label, optional
        A second key (pandas: or index level): one series per pair of id and kind. None: no
        kind. Not with several value columns, which are the kinds there (ValueError).
    features : sequence of str, optional
        The names of the features to compute, from `FEATURES`, in the order wanted for the
        columns; all ten by default. Without ``"median"`` no series is sorted or copied.
    skipna : bool, default True
        Leave out missing values (NaN, None, pandas NA, polars null), as pandas' reductions
        do: each series is computed over its values present, bit for bit as
        ``movra.extract_features`` computes the series with the missing ones removed, and
        ``length`` counts the values present. An id whose values are all missing keeps its
        row, with ``length`` 0.0 and NaN for the other features. With ``skipna=False`` missing
        values stay in as NaN and follow movra's rules: a series of one NaN gives ``length``
        1.0, ``maximum`` and ``absolute_maximum`` -inf, ``minimum`` +inf (the extremes pass
        over NaN and keep their start values) and NaN for the other six, and a NaN among two
        or more values leaves the median undefined, which raises ValueError.

    Returns
    -------
    pandas.DataFrame, polars.DataFrame, pyarrow.Table or ArrowTable
        A frame of the input's library (a pyarrow Table for pyarrow's data; for another
        Arrow object a pyarrow Table where pyarrow is installed, else a polars DataFrame where
        polars is, else an `ArrowTable`: a table of the Arrow PyCapsule interface that
        ``pa.table(result)``, ``pl.DataFrame(result)``, nanoarrow and DuckDB import, with
        ``column_names``, ``num_rows`` and ``to_pydict()``). One row per series, in
        ascending order of id (then of kind), missing ones
        last; Arrow dictionaries and polars Categoricals are ordered by their values. pandas
        object ids (and kinds) that do not order among themselves, such as numbers and str,
        come as those that are not str first, then the str ones, each part ascending where it
        orders among itself and in the order in which its ids first appear where it does not
        (``['x', 1, 'y', 2.5, None]`` gives 1, 2.5, 'x', 'y', None). The feature columns are
        float64, in the order asked for. A pandas result is indexed by the id
        (a MultiIndex of id and kind where `kind_column` is given), named after the columns,
        as ``df.groupby(id_column).agg(...)`` is; a polars or pyarrow result (a LazyFrame
        gives a DataFrame) has the id (and kind) as its leading columns. Id and kind keep
        their dtype. An empty frame gives an empty result of the same shape.

        With several value columns, one row per id and value column: the ids in the order
        above, and within an id the value columns in the order listed, named in a key
        ``"variable"`` after the id (pandas: the second index level; polars and pyarrow: the
        second column, of str), as ``df.melt(id_vars=..., value_vars=..., var_name="variable")``
        (polars: ``df.unpivot(index=..., on=..., variable_name="variable")``) followed by
        ``extract_frame(melted, id_column=..., value_column="value", kind_column="variable")``
        names it, with the same numbers bit for bit, but with no melted copy (melting orders
        the variables by name where this keeps the order listed). An id whose values in one
        column are all missing has that column's row as the melted frame has it (``length``
        0.0 under ``skipna``). The rows are grouped once for all the columns.

    Raises
    ------
    TypeError
        For a frame of another kind, a column argument that is not one label, a value column
        of a dtype not taken, an int64/uint64 value float64 would round (named), a sort column
        whose values do not order among themselves, an id, kind or sort column of values that
        do not hash (lists), a `skipna` that is not a bool.
    KeyError
        For a column that `df` lacks; the message lists the columns it has.
    ValueError
        For a column name `df` holds twice, an id or kind named as a feature column, the same
        column given as two of the arguments, a feature name not in `FEATURES`, or (with
        ``skipna=False``) a series whose median cannot be taken, naming its id and kind (or
        value column). With several value columns: an empty list, a column listed twice, the
        id or sort column listed, a `kind_column`, or an id column named "variable".

    See Also
    --------
    extract_buffer : the same for series held as one flat buffer and offsets.
    extract_dask : the same for a Dask DataFrame.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> import movra_frames
    >>> df = pd.DataFrame({
    ...     "sensor": ["a", "a", "a", "b", "b", "b"],
    ...     "kind": ["temp", "temp", "temp", "temp", "temp", "hum"],
    ...     "time": [3, 1, 2, 1, 2, 1],
    ...     "value": [4.0, 1.0, np.nan, 2.0, 6.0, 0.5],
    ... })
    >>> movra_frames.extract_frame(df, id_column="sensor", value_column="value",
    ...                            sort_column="time", kind_column="kind",
    ...                            features=["length", "mean", "maximum"])
                 length  mean  maximum
    sensor kind
    a      temp     2.0   2.5      4.0
    b      hum      1.0   0.5      0.5
           temp     2.0   4.0      6.0

    A wide frame, one column per sensor:

    >>> wide = pd.DataFrame({"machine": [1, 1, 2], "temp": [20.0, 22.0, 30.0],
    ...                      "load": [0.5, None, 0.9]})
    >>> movra_frames.extract_frame(wide, id_column="machine", value_column=["temp", "load"],
    ...                            features=["length", "mean"])
                      length  mean
    machine variable
    1       temp         2.0  21.0
            load         1.0   0.5
    2       temp         1.0  30.0
            load         1.0   0.9
    """
    call = _pipeline.checked(df, id_column=id_column, value_column=value_column,
                             sort_column=sort_column, kind_column=kind_column, features=features,
                             skipna=skipna)
    if call.columns.wide_names is not None:
        return _wide.extract_wide(call)
    series = _pipeline.grouped(call)
    library = call.columns.library
    table = _extract(series.values, series.offsets, call.features, call.skipna,
                     _result.describer(library, series.keys), series.aside)
    return _result.frame_of(call.columns, table, series.keys, call.features)


# ---------------------------------------------------------------------------------------------
# Windows


def extract_windows(
    df: Any, *, id_column: Hashable, value_column: Hashable | Sequence[Hashable],
    sort_column: Hashable | None = None, kind_column: Hashable | None = None,
    size: int | None = None, step: int | None = None, min_length: int | None = None,
    period: Any = None, every: Any = None, closed: str | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> Any:
    """Compute the features of windows over every series of a long frame.

    The series are those of `extract_frame` (grouped by id, and kind, ordered by
    `sort_column`). Each is cut into windows in one of two forms, and every window gives one
    row, equal bit for bit to `extract_frame` on that window's rows alone (its sums start from
    its own first value; nothing is carried from one window to the next).

    - **Count windows** (`size`): windows of `size` consecutive values, one starting every
      `step` values from each series' first. A window that runs past its series' end is kept,
      shorter, while it holds at least `min_length` values (by default `size`: only whole
      windows, as pandas' ``rolling(size)`` gives values only from ``min_periods=size``
      rows on). ``step=1`` gives the windows of ``df.groupby(id).rolling(size)`` (polars:
      ``rolling_*(size).over(id)``), each row here labelled by its window's first value.
    - **Time windows** (`period`, with `sort_column`): with `every`, the windows
      ``[k * every, k * every + period)`` for each integer k from the one whose window
      starts the series (the first key rounded down to a multiple of `every`) on, as polars'
      ``group_by_dynamic(time, every=every, period=period, group_by=id)`` with its default
      ``closed="left"`` and ``start_by="window"``; windows that hold no value are left
      out; the multiples are counted from the epoch (in UTC for datetimes with a time zone)
      or from 0. Without `every`, one window ``(t - period, t]`` ending at each row of key t, as
      polars' ``rolling(time, period=period, group_by=id)`` and pandas'
      ``groupby(id).rolling(period, on=time)`` (``closed="right"``); rows of one key share
      their window.

    Parameters
    ----------
    df : pandas.DataFrame, polars.DataFrame, polars.LazyFrame, pyarrow.Table, or other Arrow data
        The long frame, as for `extract_frame`.
    id_column, value_column, kind_column : str or hashable label
        As for `extract_frame`; `value_column` may list several value columns (a wide frame),
        each giving the windows of its own series per id (below).
    sort_column : str or hashable label, optional
        The column that orders each series: datetimes (with or without a time zone), dates,
        durations, integers or floats (for pandas also of nullable or pyarrow-backed dtypes,
        but integers there without missing keys). Needed for time windows; count windows
        without it take the frame's order.
    size : int, optional
        The values in a count window (1 or more).
    step : int, default 1
        Count windows: the values from one window's start to the next.
    min_length : int, optional
        Count windows: the fewest values a window cut short by its series' end may hold to
        be kept; `size` by default (only whole windows), at most `size`.
    period : duration or number, optional
        The span of a time window: for datetimes, dates and durations a
        ``datetime.timedelta``, ``numpy.timedelta64`` (or pandas Timedelta) or a polars
        duration string (``"1h"``, ``"30m"``, ``"1d12h"``; units ns, us, ms, s, m, h, d, w),
        a whole number of the column's unit; for integer keys an int, for float keys a
        number.
    every : duration or number, optional
        Time windows: one window starts at every multiple of `every` (of the same kind as
        `period`). Without it one window ends at each row.
    closed : {"left", "right", "both", "none"}, optional
        Time windows: which ends of the interval belong to it; "left" with `every` and
        "right" without, as polars has them.
    features, skipna
        As for `extract_frame`. With ``skipna=True`` missing values are left out before the
        windows are cut: a count window holds `size` values present, and ``length`` counts
        them; a row whose value is missing has no window of its own.

    Returns
    -------
    pandas.DataFrame, polars.DataFrame, pyarrow.Table or ArrowTable
        A frame of the kind `extract_frame` returns for `df`. One row per window, in order
        of id (then kind), then of the window's start. The
        columns ``window_start`` and ``window_end`` say where it lies: for count windows the
        sort keys of its first and last value (without `sort_column`, their positions among
        the series' values, from 0); for time windows its interval's bounds (``t - period``
        and ``t``, or ``k * every`` and ``k * every + period``), in the sort column's dtype.
        A pandas result is indexed by id (and kind) and ``window_start``, with
        ``window_end`` as its first column; polars and Arrow results have the keys, then
        ``window_start`` and ``window_end``, as leading columns. A series with no window (shorter
        than `size` values, say) has no row.

        With several value columns, the windows of each id and value column, the value column
        named in a key ``"variable"`` after the id (pandas: the index levels id,
        ``variable``, ``window_start``). The rows come value column by value column, in the
        order listed, each column's in the order above: those of calling this once per column
        and concatenating the results. Their numbers and bounds are bit for bit those that
        ``extract_windows(melted, value_column="value", kind_column="variable", ...)`` gives
        for the melted frame (``df.melt(..., var_name="variable")``, polars'
        ``df.unpivot(..., variable_name="variable")``), which orders its rows by id first, but
        no melted copy is made. The rows are grouped and the windows cut once for all the
        columns; with ``skipna=True`` a column with missing values has windows of its own, cut
        from its values present, and its ``length`` counts them.

    Raises
    ------
    TypeError
        For what `extract_frame` refuses, neither `size` nor `period` given, a size, step,
        min_length, period or every of the wrong type, or a sort column of another type.
    ValueError
        For what `extract_frame` refuses, both `size` and `period` given, an option of the
        other form, a size, step, min_length, period or every of 0 or less (or not a whole
        number of the sort column's unit), time windows without `sort_column`, or (with
        ``skipna=False``) a window whose median cannot be taken, naming it (and its value
        column).

    See Also
    --------
    extract_frame : one row per series.
    extract_ranges : the features of any ranges of a flat buffer.

    Examples
    --------
    Features of the last hour at each reading, for a forecaster:

    >>> import pandas as pd, movra_frames
    >>> df = pd.DataFrame({
    ...     "sensor": ["a", "a", "a", "b", "b"],
    ...     "time": pd.to_datetime(["2024-01-01 00:00", "2024-01-01 00:30",
    ...                             "2024-01-01 01:15", "2024-01-01 00:10",
    ...                             "2024-01-01 00:20"]),
    ...     "value": [1.0, 2.0, 4.0, 10.0, 20.0],
    ... })
    >>> movra_frames.extract_windows(df, id_column="sensor", value_column="value",
    ...                              sort_column="time", period="1h",
    ...                              features=["length", "mean"])
                                        window_end  length  mean
    sensor window_start
    a      2023-12-31 23:00:00 2024-01-01 00:00:00     1.0   1.0
           2023-12-31 23:30:00 2024-01-01 00:30:00     2.0   1.5
           2024-01-01 00:15:00 2024-01-01 01:15:00     2.0   3.0
    b      2023-12-31 23:10:00 2024-01-01 00:10:00     1.0  10.0
           2023-12-31 23:20:00 2024-01-01 00:20:00     2.0  15.0

    Windows of three values, one starting every second value, in polars:

    >>> import polars as pl
    >>> movra_frames.extract_windows(
    ...     pl.DataFrame({"id": [1, 1, 1, 1, 1], "v": [1.0, 2.0, 3.0, 4.0, 5.0]}),
    ...     id_column="id", value_column="v", size=3, step=2, features=["sum_values"])
    shape: (2, 4)
    ┌─────┬──────────────┬────────────┬────────────┐
    │ id  ┆ window_start ┆ window_end ┆ sum_values │
    │ --- ┆ ---          ┆ ---        ┆ ---        │
    │ i64 ┆ i64          ┆ i64        ┆ f64        │
    ╞═════╪══════════════╪════════════╪════════════╡
    │ 1   ┆ 0            ┆ 2          ┆ 6.0        │
    │ 1   ┆ 2            ┆ 4          ┆ 12.0       │
    └─────┴──────────────┴────────────┴────────────┘
    """
    call, form, kind = _windows.checked(
        df, id_column=id_column, value_column=value_column, sort_column=sort_column,
        kind_column=kind_column, size=size, step=step, min_length=min_length,
        period=period, every=every, closed=closed, features=features, skipna=skipna)
    if call.columns.wide_names is not None:
        return _wide_windows.extract_wide_windows(call, form, kind)
    return _windows.extract_windows(call, form, kind)


# ---------------------------------------------------------------------------------------------
# Flat buffers


def extract_buffer(
    values: npt.NDArray[np.float64], offsets: npt.ArrayLike, *,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> npt.NDArray[np.float64]:
    """Compute the features of the series ``values[offsets[i]:offsets[i + 1]]``.

    Parameters
    ----------
    values : numpy.ndarray
        One-dimensional, contiguous float64: the series one after another.
    offsets : array_like of int
        Non-decreasing positions in `values`, from 0 or more to at most ``len(values)``, of
        any integer dtype (or Python ints in an object array); series i is
        ``values[offsets[i]:offsets[i + 1]]``.
    features : sequence of str, optional
        The names of the features to compute, from `FEATURES`, in the order wanted for the
        columns; all ten by default.
    skipna : bool, default True
        Leave out the NaNs of each series: ``length`` counts the values left, and a series of
        nothing else (or an empty one) gives ``length`` 0.0 and NaN for the other features.
        With ``skipna=False`` NaNs follow movra's rules (see `extract_frame`), and an empty
        series or a NaN among two or more values raises ValueError.

    Returns
    -------
    numpy.ndarray
        float64, shape ``(len(offsets) - 1, len(features))``, one row per series, equal bit
        for bit to ``movra.extract_features`` on the same series.

    Raises
    ------
    TypeError
        For `values` not one-dimensional contiguous float64, `offsets` not integers, or a
        `skipna` that is not a bool.
    ValueError
        For offsets that fall or leave `values` or do not fit in a 64-bit integer (named),
        an unknown feature name, or (with
        ``skipna=False``) a series whose median cannot be taken, naming its index and bounds.

    Examples
    --------
    >>> import numpy as np, movra_frames
    >>> values = np.array([1.0, 2.0, np.nan, 5.0, 7.0])
    >>> movra_frames.extract_buffer(values, [0, 3, 5], features=["length", "sum_values"])
    array([[ 2.,  3.],
           [ 2., 12.]])
    """
    chosen = _input.feature_indices(features)
    skip = _input.check_skipna(skipna)
    return _extract(values, _positions(offsets), chosen, skip, None)


def extract_ranges(
    values: npt.NDArray[np.float64], starts: npt.ArrayLike, ends: npt.ArrayLike, *,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
) -> npt.NDArray[np.float64]:
    """Compute the features of the ranges ``values[starts[i]:ends[i]]``, which may overlap.

    Where `extract_buffer` takes series that follow one another, this takes any ranges of the
    buffer, in any order, overlapping or not: windows over a series, say. Each range is
    computed from its own first value on, exactly as `extract_buffer` computes that slice on
    its own (no sum is carried from one range into the next), and no range is copied (but for
    the median's working copy).

    Parameters
    ----------
    values : numpy.ndarray
        One-dimensional, contiguous float64.
    starts, ends : array_like of int
        One length, any integer dtype: range i is ``values[starts[i]:ends[i]]``, with
        ``0 <= starts[i] <= ends[i] <= len(values)``.
    features : sequence of str, optional
        The names of the features to compute, from `FEATURES`, in the order wanted for the
        columns; all ten by default.
    skipna : bool, default True
        As for `extract_buffer`.

    Returns
    -------
    numpy.ndarray
        float64, shape ``(len(starts), len(features))``, row i equal bit for bit to
        ``extract_buffer(values[starts[i]:ends[i]], [0, ends[i] - starts[i]])``.

    Raises
    ------
    TypeError
        For `values` not one-dimensional contiguous float64, `starts` or `ends` not integers,
        or a `skipna` that is not a bool.
    ValueError
        For `starts` and `ends` of different lengths, a range that starts before or leaves
        `values` or ends before it starts (naming it), an unknown feature name, or (with
        ``skipna=False``) a range whose median cannot be taken.

    Examples
    --------
    >>> import numpy as np, movra_frames
    >>> values = np.array([1.0, 2.0, 4.0, 8.0])
    >>> movra_frames.extract_ranges(values, [0, 1, 2], [2, 3, 4], features=["sum_values"])
    array([[ 3.],
           [ 6.],
           [12.]])
    """
    chosen = _input.feature_indices(features)
    skip = _input.check_skipna(skipna)
    return _native.extract_ranges(values, _positions(starts), _positions(ends), features=chosen,
                                  skipna=skip)


def _positions(offsets: npt.ArrayLike) -> np.ndarray:
    """Offsets as an integer array; an empty sequence stays an (empty) integer array, and
    integers held as objects (NumPy's array of Python ints beyond int64 and uint64) become
    int64 where they fit."""
    bounds = offsets if isinstance(offsets, np.ndarray) else np.asarray(offsets)
    if bounds.size == 0 and bounds.dtype == np.float64 and bounds is not offsets:
        return bounds.astype(np.intp)
    if bounds.dtype != object or bounds.ndim != 1:
        return bounds
    for i, at in enumerate(bounds):
        if isinstance(at, bool) or not isinstance(at, (int, np.integer)):
            return bounds  # refused below as objects
        if not _INT64.min <= at <= _INT64.max:
            raise ValueError(f"offsets[{i}] = {at} does not fit in a 64-bit integer; offsets "
                             "are positions in values, from 0 to at most len(values)")
    return bounds.astype(np.int64)


_INT64 = np.iinfo(np.int64)


# ---------------------------------------------------------------------------------------------
# Dask


def extract_dask(
    ddf: dd.DataFrame, *, id_column: Hashable, value_column: Hashable | Sequence[Hashable],
    sort_column: Hashable | None = None, kind_column: Hashable | None = None,
    features: Sequence[FeatureName] | None = None, skipna: bool = True,
    size: int | None = None, step: int | None = None, min_length: int | None = None,
    period: Any = None, every: Any = None, closed: str | None = None,
) -> dd.DataFrame:
    """Compute the features of every series (or of windows over them) of a long Dask
    DataFrame, on its workers.

    The partitions are shuffled by id (by id and kind where `kind_column` is given) so that
    every series lies in one partition, unless they hold whole ids already (`id_column` is
    the index and the divisions are known, as after ``set_index``); then each partition goes
    through `extract_frame` on the worker that holds it, or through `extract_windows` where
    `size` or `period` is given. The rows of each series keep the frame's order (or that of
    `sort_column`) across the shuffle.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        The long frame (pandas partitions). `id_column` and `kind_column` may name its index.
    id_column, value_column, sort_column, kind_column, features, skipna
        As for `extract_frame`.
    size, step, min_length, period, every, closed
        The windows, as for `extract_windows`; none of them for one row per series.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy; one row per series, indexed by id (a MultiIndex of id and kind where
        `kind_column` is given) as `extract_frame` gives a pandas frame (with windows, one row
        per window, as `extract_windows` gives it), in ascending order within each partition
        (not across partitions). Errors of `extract_frame` reach the
        client, on ``compute()``, as the same exceptions with the same messages.

    Examples
    --------
    >>> import dask.dataframe as dd, pandas as pd, movra_frames
    >>> pdf = pd.DataFrame({"id": [1, 2, 1, 2], "value": [1.0, 2.0, 3.0, 5.0]})
    >>> ddf = dd.from_pandas(pdf, npartitions=2)
    >>> movra_frames.extract_dask(ddf, id_column="id", value_column="value",
    ...                           features=["mean"]).compute().sort_index()
        mean
    id
    1    2.0
    2    3.5
    """
    from ._dask import extract_dask as run

    options = {"size": size, "step": step, "min_length": min_length, "period": period,
               "every": every, "closed": closed}
    windows = options if any(value is not None for value in options.values()) else None
    return run(ddf, id_column=id_column, value_column=value_column, sort_column=sort_column,
               kind_column=kind_column, features=features, skipna=skipna, windows=windows)
