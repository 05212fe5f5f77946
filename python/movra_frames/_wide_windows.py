"""Windows over several value columns of one frame (a wide frame: one row per time, one column
per sensor).

The rows are grouped once, by id and sort column (`_grouping.SharedGrouping`), and the windows
are cut once from that grouping's offsets and sort keys; then each value column in turn is
gathered into that order natively and its windows computed in place, only one gathered column
alive at a time. For time windows over ids in runs of which only some are out of order, the rows
stay in place and only those ids' rows are sorted aside, in each column (`Grouped.aside`). Under skipna a column with missing values has windows of its own, cut from the
values it holds (a count window holds `size` values present, a time window ends at each row
whose value is present), as melting the columns into one and leaving the missing values out
would cut them. The rows come in order of value column as listed, then of id, then of window
start, with the column `VARIABLE` (pandas: an index level after the id) naming the value
column: the rows of calling extract_windows once per value column and concatenating the
results, each column's windows a block of the result written as it is computed. The numbers and
bounds are those of melting first (pandas' ``melt``, polars' ``unpivot``) and calling
extract_windows with ``kind_column="variable"``, with no melted copy.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from . import _arrow, _grouping, _native, _pipeline, _result
from ._input import VARIABLE
from ._wide import variable_keys
from ._windows import Cut, CountWindows, KeyKind, TimeWindows, _repeated, bound_columns, cut, \
    without_nan


def extract_wide_windows(call: _pipeline.Checked, form: CountWindows | TimeWindows,
                         kind: KeyKind | None) -> Any:
    """The windows of every series of every value column of `call` (Columns.wide_names)."""
    columns = call.columns
    library = columns.library
    names, values = columns.wide_names, columns.wide_values
    assert names is not None and values is not None
    # Time windows over ids in runs leave the rows in place where only some ids are out of
    # order: those are sorted aside, column by column.
    grouping = _grouping.SharedGrouping(
        library, columns.ids, columns.sort, sort_keys=columns.sort is not None,
        aside_from=(values[0], names[0]) if isinstance(form, TimeWindows) else None)

    def series_of(j: int) -> _pipeline.Grouped:
        """Column j's series, NaN where a value is missing."""
        if grouping.aside is None:
            return _pipeline.Grouped(grouping.grouped(values[j], names[j]), grouping.offsets,
                                     grouping.keys, grouping.sort_keys, grouping.nat_last)
        buffer, side_values = grouping.grouped_aside(values[j], names[j])
        side_offsets, groups = grouping.aside
        return _pipeline.Grouped(buffer, grouping.offsets, grouping.keys, grouping.sort_keys,
                                 grouping.nat_last, (side_values, side_offsets, groups),
                                 grouping.aside_keys)

    # First the windows of every column, so that the result is made once and each column's
    # rows are placed in it as soon as they are computed: those of the grouping itself, unless
    # skipna leaves values of the column out. Only skipna needs a look at the values.
    shared: Cut | None = None
    cuts: list[Cut] = []
    last: tuple[int, _pipeline.Grouped] | None = None  # kept for the second pass
    for j in range(len(names)):
        series = own = last = None
        if call.skipna:
            series = series_of(j)
            own = without_nan(series)
        if own is not None and own is not series:
            cuts.append(cut(own, form, kind, columns.sort_name))
        else:
            if shared is None:  # cut from the offsets and sort keys alone
                aside = None
                if grouping.aside is not None:
                    side_offsets, groups = grouping.aside
                    aside = (np.empty(0), side_offsets, groups)
                shared = cut(_pipeline.Grouped(np.empty(0), grouping.offsets, grouping.keys,
                                               grouping.sort_keys, grouping.nat_last, aside,
                                               grouping.aside_keys),
                             form, kind, columns.sort_name)
            cuts.append(shared)
        last = None if own is None else (j, own)
        del series, own

    groups, count = len(grouping.offsets) - 1, len(names)
    # Column j's windows are rows firsts[j]:firsts[j + 1] of the result.
    firsts = np.concatenate([[0], np.cumsum([len(windows.starts) for windows in cuts])])
    # One table for all columns, each column's windows written straight into their rows.
    table = _native.float64_columns(int(firsts[-1]), len(call.features))
    bounds = [np.empty(len(table), dtype=b.dtype) for b in cuts[0].bounds]
    named = _result.describer(library, grouping.keys)

    # The last column of the first pass (under skipna) is computed first, from the series kept.
    order = list(range(count)) if last is None else [last[0], *range(last[0])]
    for j in order:
        name, windows = names[j], cuts[j]
        if last is not None and j == last[0]:
            series, last = last[1], None
        else:
            series = series_of(j)
            if windows is not shared:
                series = without_nan(series)

        def describe(window: int, name: Any = name, windows: Cut = windows) -> str:
            # "id 'a', value column 'b', the window from 3"
            group = int(np.searchsorted(windows.offsets, window, side="right")) - 1
            start = bound_columns(columns, windows, kind, grouping.nat_last,
                                  [windows.bounds[0][window:window + 1]])
            start_text = _result.describer(library, start)(0).removeprefix("id ")
            return f"{named(group)}, value column {name!r}, the window from {start_text}"

        rows = slice(firsts[j], firsts[j + 1])
        _native.extract_ranges(series.values, windows.starts, windows.ends,
                               features=call.features, skipna=call.skipna, describe=describe,
                               out=table[rows], aside=windows.aside(series))
        for placed, found in zip(bounds, windows.bounds):
            placed[rows] = found
        del series

    counts = np.stack([np.diff(windows.offsets) for windows in cuts])  # column j, group g
    ids = _tiled(library, grouping.keys[0], np.tile(np.arange(groups), count))
    keys = [_repeated(library, ids, counts.ravel()),
            variable_keys(library, names, np.repeat(np.arange(count), np.diff(firsts)))]
    labels = bound_columns(columns, cuts[0], kind, grouping.nat_last, bounds)
    shaped = dataclasses.replace(columns, kind_name=VARIABLE)
    return _result.frame_of(shaped, table, keys, call.features, labels)


def _tiled(library: str, series: Any, rows: np.ndarray) -> Any:
    """The keys `series` at `rows` (one per group and column: a few)."""
    if library == "arrow":
        return _arrow.take_array(series, rows)
    return _grouping._take(library, series, rows)
