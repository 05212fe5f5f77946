"""Windows over every series of a long frame: the options checked, the bounds of the windows found
natively over the grouped buffer, the features of every window computed in place, and the result
laid out with the id (and kind), the window's start and end, then the features.

Count windows are computed from the grouped buffer's offsets alone, their bounds never stored
(only each window's first and last position, or sort key, come back, to label it); time windows
are cut from the sort keys, which the grouping hands back in buffer order. Where only some ids
are out of order by the sort column, the others are read where they lie in the frame's own
columns and those few from a side buffer of their values and keys sorted together
(`_pipeline.Grouped.aside`): a window lies in one or the other, and its bounds are positions
there. No window is copied, and no Python object is made per window: the keys of the result are
gathered with one index array per column.
"""

from __future__ import annotations

import datetime
import math
import re
import sys
from collections.abc import Hashable
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from . import _arrow, _arrow_table, _native, _pipeline, _result
from ._result import WINDOW_COLUMNS

_INT64_MIN = np.iinfo(np.int64).min
_CLOSED = ("left", "right", "both", "none")
# A duration as polars writes it ("1h30m", "500ms"); calendar units (mo, q, y) vary in length
# and are refused.
_DURATION_PART = re.compile(r"(\d+)(ns|us|ms|s|m|h|d|w)")
_UNIT_NS = {"ns": 1, "us": 10**3, "ms": 10**6, "s": 10**9, "m": 60 * 10**9,
            "h": 3600 * 10**9, "d": 86_400 * 10**9, "w": 7 * 86_400 * 10**9}
# Float keys step from window to window by one `every`; past this many the step is lost.
_FLOAT_STEPS = 2.0**52


# ---------------------------------------------------------------------------------------------
# The options


@dataclass(frozen=True)
class CountWindows:
    size: int
    step: int
    min_length: int


@dataclass(frozen=True)
class TimeWindows:
    period: Any
    every: Any
    closed: str


def _count(name: str, value: object, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int ({what}), not {type(value).__qualname__} "
                        f"{value!r}")
    if value <= 0:
        raise ValueError(f"{name} must be 1 or more ({what}), not {value}")
    return int(value)


def window_form(size: object, step: object, min_length: object, period: object, every: object,
                closed: object) -> CountWindows | TimeWindows:
    """The form asked for, its options checked as far as they can be without the frame."""
    if size is not None and period is not None:
        raise ValueError("size= (windows of a number of values) and period= (windows of a span "
                         "of the sort column) are two forms of window; pass one of them")
    if size is None and period is None and every is not None:
        raise TypeError("every= starts a time window at every multiple of it: pass period= "
                        "(each window's span, with sort_column=) beside it")
    if size is None and period is None:
        raise TypeError("pass size= for windows of a number of values, or period= (with "
                        "sort_column=) for windows of a span of time or of the sort key")
    if size is not None:
        for name, value in (("every", every), ("closed", closed)):
            if value is not None:
                raise ValueError(f"{name}= goes with period=, not with size=; windows of size "
                                 "values start every step= values")
        whole = _count("size", size, "the values in a window")
        moves = 1 if step is None else _count("step", step, "the values from one window's "
                                                          "start to the next")
        least = whole if min_length is None else _count(
            "min_length", min_length, "the values a window cut short by its series' end must "
            "hold to be kept")
        if least > whole:
            raise ValueError(f"min_length must be at most size ({whole}), not {least}")
        # No series holds 2**63 values, so a larger count cuts the same windows as that one,
        # which the native code takes.
        return CountWindows(*(min(count, sys.maxsize) for count in (whole, moves, least)))
    for name, value in (("step", step), ("min_length", min_length)):
        if value is not None:
            raise ValueError(f"{name}= goes with size=, not with period=; time windows start "
                             "at every multiple of every= (or end at each row without it)")
    if closed is None:
        closed = "left" if every is not None else "right"
    if not isinstance(closed, str) or closed not in _CLOSED:
        raise ValueError(f"closed must be one of {', '.join(map(repr, _CLOSED))}, not "
                         f"{closed!r}")
    return TimeWindows(period, every, closed)


# ---------------------------------------------------------------------------------------------
# Sort keys: which kind of numbers they are, lengths in their units, and back to their dtype


@dataclass(frozen=True)
class KeyKind:
    """"time" (datetimes or durations, int64 counts of `unit_ns` nanoseconds), "int" or
    "float"; `dtype` is the sort column's own dtype."""

    kind: str
    dtype: Any
    unit_ns: int = 1


def _pandas_unit_ns(dtype: Any) -> int | None:
    unit = getattr(dtype, "unit", None)
    if unit is None and isinstance(dtype, np.dtype) and dtype.kind in "mM":
        unit = np.datetime_data(dtype)[0]
    return _UNIT_NS.get(str(unit)) if unit is not None else None


def key_kind(library: str, sort: Any) -> KeyKind | None:
    """The kind of the sort column's keys, or None where time windows cannot use them."""
    dtype = sort.dtype
    if library == "arrow":
        return _arrow_key_kind(sort)
    if library == "pandas":
        if isinstance(dtype, np.dtype) and dtype.kind == "f":
            return KeyKind("float", dtype)
        if isinstance(dtype, np.dtype) and (dtype.kind == "i" or (dtype.kind == "u" and
                                                                  dtype.itemsize < 8)):
            return KeyKind("int", dtype)
        if hasattr(sort.array, "asi8"):
            unit = _pandas_unit_ns(dtype)
            return None if unit is None else KeyKind("time", dtype, unit)
        return None
    import polars as pl

    if dtype.is_float():
        return KeyKind("float", dtype)
    if dtype.is_integer() and dtype != pl.UInt64:
        return KeyKind("int", dtype)
    if dtype == pl.Date:
        return KeyKind("time", dtype, _UNIT_NS["d"])
    if isinstance(dtype, (pl.Datetime, pl.Duration)):
        return KeyKind("time", dtype, _UNIT_NS[dtype.time_unit or "us"])
    return None


# Arrow's time units by the letter its format strings give them.
_ARROW_UNIT_NS = {"s": _UNIT_NS["s"], "m": _UNIT_NS["ms"], "u": _UNIT_NS["us"], "n": 1}


def _pandas_numpy_keys(sort: Any) -> Any:
    """A pandas sort column of a nullable or pyarrow-backed dtype (``Int64``,
    ``timestamp[us, tz=UTC][pyarrow]``, ``date32[pyarrow]``, ...) as the NumPy-backed column of
    the same keys, whose numbers windows read: missing datetimes, dates and durations become NaT
    and missing floats NaN, which sort last as missing keys do. The column itself for other
    dtypes, and for integers some of which are missing, which NumPy's integers cannot mark."""
    import pandas as pd

    dtype = sort.dtype
    numpy_dtype = getattr(dtype, "numpy_dtype", None)
    if isinstance(dtype, np.dtype) or not isinstance(numpy_dtype, np.dtype):
        return sort
    zone = getattr(getattr(dtype, "pyarrow_dtype", None), "tz", None)
    if numpy_dtype.kind == "M" and zone is not None:
        return sort.astype(pd.DatetimeTZDtype(np.datetime_data(numpy_dtype)[0], zone))
    if numpy_dtype.kind in "mM":
        return sort.astype(numpy_dtype)
    if numpy_dtype.kind == "f":
        return pd.Series(sort.to_numpy(dtype=numpy_dtype, na_value=np.nan), index=sort.index,
                         name=sort.name)
    if numpy_dtype.kind in "iu" and not sort.hasnans:
        return sort.astype(numpy_dtype)
    return sort


def _arrow_key_kind(sort: Any) -> KeyKind | None:
    """The kind of an Arrow sort column's keys: from its format string (timestamps "ts<unit>:",
    durations "tD<unit>", dates "tdD" in days and "tdm" in milliseconds)."""
    dtype, format_ = sort.dtype, sort.format
    if sort.floating:
        return KeyKind("float", dtype)
    if sort.integer and format_ != "L":
        return KeyKind("int", dtype)
    if format_.startswith(("ts", "tD")) and format_[2:3] in _ARROW_UNIT_NS:
        return KeyKind("time", dtype, _ARROW_UNIT_NS[format_[2]])
    if format_ == "tdD":
        return KeyKind("time", dtype, _UNIT_NS["d"])
    if format_ == "tdm":
        return KeyKind("time", dtype, _UNIT_NS["ms"])
    return None


def _nanoseconds(name: str, value: object) -> int:
    """A duration in whole nanoseconds."""
    if isinstance(value, str):
        parts = _DURATION_PART.findall(value)
        if not parts or "".join(a + b for a, b in parts) != value:
            raise ValueError(f"{name} {value!r} is not a duration such as '1h', '30m', '1d12h' "
                             "or '500ms' (units ns, us, ms, s, m, h, d, w; months and years, "
                             "whose lengths vary, are not taken)")
        return sum(int(count) * _UNIT_NS[unit] for count, unit in parts)
    if isinstance(value, np.timedelta64):
        if np.isnat(value) or np.datetime_data(value.dtype)[0] == "generic":
            raise ValueError(f"{name} must be a duration with a unit, not {value!r}")
        return int(value.astype("m8[ns]").astype(np.int64))
    if isinstance(value, datetime.timedelta):
        whole = getattr(value, "value", None)  # pandas' Timedelta: nanoseconds
        if isinstance(whole, int):
            return whole
        return ((value.days * 86_400 + value.seconds) * 10**6 + value.microseconds) * 1000
    raise TypeError(f"{name} must be a duration for a sort column of datetimes: a "
                    "datetime.timedelta, a numpy.timedelta64 or a string such as '1h', not "
                    f"{type(value).__qualname__} {value!r}")


def key_length(name: str, value: object, kind: KeyKind, sort_name: Hashable) -> int | float:
    """`period` or `every` in the numbers of the keys: an int for "time" and "int", a float for
    "float"; TypeError or ValueError saying what to pass."""
    if kind.kind == "time":
        ns = _nanoseconds(name, value)
        if ns <= 0:
            raise ValueError(f"{name} must be a duration above 0, not {value!r}")
        if ns % kind.unit_ns:
            raise ValueError(f"{name} {value!r} is not a whole number of the unit of sort column "
                             f"{sort_name!r} ({kind.dtype})")
        return ns // kind.unit_ns
    number: int | float | None = None
    if isinstance(value, (bool, np.bool_)):
        pass
    elif isinstance(value, (int, np.integer)):
        number = int(value)
    elif kind.kind == "float" and isinstance(value, (float, np.floating)):
        number = float(value)
    if number is None:
        wanted = "an int" if kind.kind == "int" else "a number"
        raise TypeError(f"{name} must be {wanted} for sort column {sort_name!r} of "
                        f"{kind.dtype} keys, not {type(value).__qualname__} {value!r}")
    if not number > 0 or (kind.kind == "float" and not math.isfinite(number)):
        raise ValueError(f"{name} must be above 0 (and finite), not {value!r}")
    return number if kind.kind == "int" else float(number)


def _key_series(library: str, sort: Any, numbers: np.ndarray, kind: KeyKind,
                int_min_missing: bool) -> Any:
    """Keys as `_grouping` hands them back (int64 or float64 numbers) as a Series of the sort
    column's dtype."""
    missing = int_min_missing and numbers.dtype == np.int64
    if library == "arrow":
        return _arrow.from_keys(sort, numbers, numbers == _INT64_MIN if missing else None)
    if library == "pandas":
        import pandas as pd

        dtype = kind.dtype
        if kind.kind != "time":
            return pd.Series(numbers.astype(dtype, copy=False))
        if isinstance(dtype, np.dtype):
            return pd.Series(numbers.view(dtype))
        stamps = pd.DatetimeIndex(numbers.view(f"M8[{dtype.unit}]")).tz_localize("UTC")
        return pd.Series(stamps.tz_convert(dtype.tz))
    import polars as pl

    series = pl.Series(sort.name, numbers)
    if missing and any_missing(numbers):
        series = series.to_frame().select(
            pl.when(pl.col(sort.name) == _INT64_MIN).then(None).otherwise(pl.col(sort.name))
        ).to_series()
    if kind.dtype == pl.Date:
        return series.cast(pl.Int32).cast(pl.Date)
    return series.cast(kind.dtype)


# ---------------------------------------------------------------------------------------------
# The windows


@dataclass(frozen=True)
class Cut:
    """The time windows over the series of a `_pipeline.Grouped`: window i is
    ``values[starts[i]:ends[i]]``, group g's windows are ``offsets[g]:offsets[g + 1]``, and
    `bounds` each window's start and end in the sort keys' numbers. The windows of the series
    aside, where there are any, are positions of the side buffer: those of the blocks
    ``blocks[0][k]:blocks[1][k]``."""

    starts: np.ndarray
    ends: np.ndarray
    offsets: np.ndarray
    bounds: list[np.ndarray]
    blocks: tuple[np.ndarray, np.ndarray] | None = None

    def aside(self, series: _pipeline.Grouped) -> tuple[Any, ...] | None:
        """The `aside` of `_native.extract_ranges` for these windows over `series`."""
        if self.blocks is None:
            return None
        assert series.aside is not None
        return (series.aside[0], *self.blocks)


def _time_bounds(series: _pipeline.Grouped, form: TimeWindows, kind: KeyKind,
                 sort_name: Hashable, period: int | float) -> tuple[Any, ...]:
    every = None if form.every is None else key_length("every", form.every, kind, sort_name)
    keys = series.sort_keys
    assert keys is not None
    if kind.kind == "float" and every is not None and keys.size:
        present = keys[~np.isnan(keys)]
        if present.size and (np.isinf(present).any() or
                             np.abs(present).max() / every >= _FLOAT_STEPS):
            raise ValueError(f"sort column {sort_name!r} holds keys too far from 0 for windows "
                             f"every {every}: they must be finite and below 2**52 times every")
    aside = None
    if series.aside is not None:
        assert series.aside_keys is not None
        _, side_offsets, groups = series.aside
        aside = (series.aside_keys, side_offsets, groups)
    return _native.time_windows(keys, series.offsets, period=period, every=every,
                                closed=form.closed, nat_last=series.int_min_missing,
                                both_ends=True, aside=aside)


def cut(series: _pipeline.Grouped, form: TimeWindows, kind: KeyKind | None,
        sort_name: Hashable) -> Cut:
    """The time windows of `form` over `series`, found natively from its offsets and sort
    keys."""
    assert kind is not None and series.sort_keys is not None
    period = key_length("period", form.period, kind, sort_name)
    # Each window's start and end, computed beside its label on the pool.
    starts, ends, offsets, *bounds = _time_bounds(series, form, kind, sort_name, period)
    blocks = None
    if series.aside is not None:
        groups = series.aside[2]
        blocks = (offsets[groups], offsets[groups + 1])
    return Cut(starts, ends, offsets, [b.view(series.sort_keys.dtype) for b in bounds], blocks)


def bound_columns(columns: Any, by_position: bool, kind: KeyKind | None, int_min_missing: bool,
                  bounds: list[np.ndarray]) -> list[Any]:
    """The window_start and window_end columns of `bounds` as Series of the frame's library:
    positions in the series as int64 where `by_position`, else sort keys (their numbers) in the
    sort column's dtype."""
    library = columns.library
    if by_position:
        return [_positions(library, name, values) for name, values in
                zip(WINDOW_COLUMNS, bounds)]
    assert kind is not None
    return [_key_series(library, columns.sort, values, kind, int_min_missing)
            for values in bounds]


def without_nan(series: _pipeline.Grouped) -> _pipeline.Grouped:
    """The series with their NaNs left out, where a column taken as it is (ids in runs) holds
    any: windows are cut from the values present. The series itself where it holds none."""
    if not any_missing(series.values):
        return series
    series = _in_one_buffer(series)
    keep = ~np.isnan(series.values)
    kept_before = np.concatenate([[0], np.cumsum(keep)])
    sort_keys = None if series.sort_keys is None else series.sort_keys[keep]
    return _pipeline.Grouped(series.values[keep], kept_before[series.offsets], series.keys,
                             sort_keys, series.int_min_missing)


def _in_one_buffer(series: _pipeline.Grouped) -> _pipeline.Grouped:
    """The series with those aside put in their places of a copy of the buffer (and of the sort
    keys), as a sort of every series would leave them; the series itself where none lies aside."""
    if series.aside is None:
        return series
    assert series.sort_keys is not None and series.aside_keys is not None
    side_values, side_offsets, groups = series.aside
    lengths = np.diff(side_offsets)
    # Side position p of group groups[k] goes to offsets[groups[k]] + (p - side_offsets[k]).
    rows = np.arange(side_offsets[-1]) + _repeat(series.offsets[groups] - side_offsets[:-1],
                                                 lengths)
    values = series.values.copy()
    values[rows] = side_values
    sort_keys = series.sort_keys.copy()
    sort_keys[rows] = series.aside_keys
    return _pipeline.Grouped(values, series.offsets, series.keys, sort_keys,
                             series.int_min_missing)


def _key_at(series: _pipeline.Grouped, group: int, position: int) -> np.ndarray:
    """The sort key of the value at `position` of series `group` (one element), read where the
    series lies."""
    assert series.sort_keys is not None
    if series.aside is not None:
        _, side_offsets, groups = series.aside
        k = int(np.searchsorted(groups, group))
        if k < len(groups) and groups[k] == group:
            assert series.aside_keys is not None
            at = int(side_offsets[k]) + position
            return series.aside_keys[at:at + 1]
    at = int(series.offsets[group]) + position
    return series.sort_keys[at:at + 1]


def any_missing(values: np.ndarray) -> bool:
    """Whether float64 `values` hold a NaN (int64 ones the smallest int64, a missing key): looked
    for on the pool where the array is plain (one contiguous, aligned dimension)."""
    plain = values.dtype in (np.float64, np.int64) and values.ndim == 1 and (
        values.flags.c_contiguous and values.flags.aligned)
    if plain:
        return _native.any_missing(values)
    if values.dtype.kind == "f":
        return bool(np.isnan(values).any())
    return bool((values == _INT64_MIN).any())


def _positions(library: str, name: str, numbers: np.ndarray) -> Any:
    if library == "arrow":
        return _arrow_table.fixed("l", np.ascontiguousarray(numbers, dtype=np.int64))
    if library == "pandas":
        import pandas as pd

        return pd.Series(numbers, name=name, copy=False)
    import polars as pl

    return pl.Series(name, numbers)


def _repeat(values: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """np.repeat(values, counts), on the pool where the elements are plain numbers."""
    if values.ndim == 1 and values.dtype.kind in "biufmM" and values.itemsize in (1, 2, 4, 8):
        return _native.repeat(np.ascontiguousarray(values),
                              np.ascontiguousarray(counts, dtype=np.int64))
    return np.repeat(values, counts)


def _repeated(library: str, series: Any, counts: np.ndarray) -> Any:
    """Each key of `series` `counts` times over: a group's windows follow one another. Numbers
    are repeated (a few times faster than a gather by window), others gathered."""
    if library == "arrow":
        return _arrow.take_array(series, _repeat(np.arange(len(series)), counts))
    if library == "pandas":
        import pandas as pd

        if isinstance(series.dtype, np.dtype):
            return pd.Series(_repeat(series.to_numpy(), counts), name=series.name)
        rows = _repeat(np.arange(len(series)), counts)
        return pd.Series(series.array.take(rows), name=series.name)
    import polars as pl

    if series.dtype.is_numeric() and not series.null_count():
        return pl.Series(series.name, _repeat(series.to_numpy(), counts), dtype=series.dtype)
    rows = _repeat(np.arange(len(series), dtype=np.uint32), counts)
    return series.gather(pl.Series(rows))


def _count_windows(call: _pipeline.Checked, series: _pipeline.Grouped, form: CountWindows,
                   kind: KeyKind | None) -> Any:
    """Count windows, computed natively from the series' offsets without their bounds: only
    each window's first and last position come back, which label it."""
    columns = call.columns
    library = columns.library
    # Positions in the series label the windows where no sort key does.
    by_position = series.sort_keys is None or kind is None
    group_named = _result.describer(library, series.keys)

    def label_series(numbers: list[np.ndarray]) -> list[Any]:
        """Positions as they are, sort keys from their bits."""
        if not by_position:
            assert series.sort_keys is not None
            numbers = [values.view(series.sort_keys.dtype) for values in numbers]
        return bound_columns(columns, by_position, kind, series.int_min_missing, numbers)

    def describe(group: int, first: int) -> str:  # "id 'a', kind 'x', the window from 3"
        row = np.array([first]) if by_position else _key_at(series, group, first).view(np.int64)
        start = _result.describer(library, label_series([row])[:1])(0).removeprefix("id ")
        return f"{group_named(group)}, the window from {start}"

    # Ordered by a sort column, each window's first and last keys label it, read where its
    # series lies (the frame's own keys, or those aside).
    table, window_offsets, first, last = _native.count_window_features(
        series.values, series.offsets, size=form.size, step=form.step,
        min_length=form.min_length, features=call.features, skipna=call.skipna,
        describe=describe, within_groups=by_position, aside=series.aside,
        keys=None if by_position else series.sort_keys,
        side_keys=None if by_position else series.aside_keys)
    counts = np.diff(window_offsets)
    keys = [_repeated(library, key, counts) for key in series.keys]
    return _result.frame_of(columns, table, keys, call.features, label_series([first, last]))


def checked(df: Any, *, id_column: Hashable, value_column: Any,
            sort_column: Hashable | None, kind_column: Hashable | None, size: object,
            step: object, min_length: object, period: object, every: object, closed: object,
            features: Any, skipna: object) -> tuple[_pipeline.Checked, CountWindows |
                                                    TimeWindows, KeyKind | None]:
    """(the call's columns and keywords, the window form, the kind of the sort keys), checked;
    `value_column` may list several value columns."""
    form = window_form(size, step, min_length, period, every, closed)
    if isinstance(form, TimeWindows) and sort_column is None:
        raise ValueError("time windows (period=) span the keys of the sort column: pass "
                         "sort_column= (datetimes, integers or floats)")
    for keyword, name in (("id_column", id_column), ("kind_column", kind_column)):
        if isinstance(name, str) and name in WINDOW_COLUMNS:
            raise ValueError(f"{keyword} {name!r} would clash with the result's column of that "
                             "name; rename the column first")
    call = _pipeline.checked(df, id_column=id_column, value_column=value_column,
                             sort_column=sort_column, kind_column=kind_column,
                             features=features, skipna=skipna)
    columns = call.columns
    if columns.library == "pandas" and columns.sort is not None:
        plain = _pandas_numpy_keys(columns.sort)
        if plain is not columns.sort:
            columns = replace(columns, sort=plain)
            call = replace(call, columns=columns)
    kind = None if columns.sort is None else key_kind(columns.library, columns.sort)
    if columns.sort is not None and kind is None:
        sort = columns.sort
        hint = ""
        if (columns.library == "pandas" and not isinstance(sort.dtype, np.dtype) and
                getattr(sort.dtype, "kind", None) in ("i", "u") and sort.hasnans):
            hint = (" with missing keys; drop the rows whose key is missing, or convert the "
                    f"column with df[{sort_column!r}].astype('float64')")
        raise TypeError(f"windows need a sort column of datetimes, durations, integers or "
                        f"floats; sort_column {sort_column!r} holds {sort.dtype}{hint}")
    return call, form, kind


def extract_windows(call: _pipeline.Checked, form: CountWindows | TimeWindows,
                    kind: KeyKind | None) -> Any:
    """The windows of the one value column of `call`."""
    columns = call.columns
    series = _pipeline.grouped(call, with_sort_keys=columns.sort is not None, one_buffer=True)
    if call.skipna:
        series = without_nan(series)
    if isinstance(form, CountWindows):
        return _count_windows(call, series, form, kind)
    windows = cut(series, form, kind, columns.sort_name)
    counts = np.diff(windows.offsets)
    keys = [_repeated(columns.library, key, counts) for key in series.keys]
    labels = bound_columns(columns, False, kind, series.int_min_missing, windows.bounds)
    group_named = _result.describer(columns.library, keys)
    start_named = _result.describer(columns.library, labels[:1])

    def describe(window: int) -> str:  # "id 'a', kind 'x', the window from 3"
        start = start_named(window).removeprefix("id ")
        return f"{group_named(window)}, the window from {start}"

    table = _native.extract_ranges(series.values, windows.starts, windows.ends,
                                   features=call.features, skipna=call.skipna, describe=describe,
                                   aside=windows.aside(series))
    return _result.frame_of(columns, table, keys, call.features, labels)
