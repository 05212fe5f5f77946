"""Windows over several value columns of one frame (a wide frame: one row per time, one column
per sensor).

The rows are grouped once, by id and sort column (`_grouping.SharedGrouping`). Count windows are
never stored: the value columns that are their own grouped buffer (float64 without missing values,
rows in place) share one native pass that reads each where it lies, and every other column is
gathered into that order natively and computed in turn, only one gathered column alive at a time.
Time windows are cut once from the grouping's offsets and sort keys, and each column's windows
computed over those bounds. Over ids in runs of which only some are out of order by the sort
column, the rows stay in place and only those ids' rows are sorted aside, in each column
(`Grouped.aside`), for count and time windows alike: nothing is regrouped. Under skipna a column
with missing values (told from the column as it is, not gathered) has windows of its own, cut from
the values it holds (a count window holds `size` values present, a time window ends at each row
whose value is present), as melting the columns into one and leaving the missing values out would
cut them. The rows come in order of value column as listed, then of id, then of window start, with
the column `VARIABLE` (pandas: an index level after the id) naming the value column: the rows of
calling extract_windows once per value column and concatenating the results, each column's windows
a block of the result written as it is computed. The numbers and bounds are those of melting first
(pandas' ``melt``, polars' ``unpivot``) and calling extract_windows with
``kind_column="variable"``, with no melted copy.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from . import _arrow, _grouping, _native, _pipeline, _result
from ._input import VARIABLE
from ._wide import variable_blocks
from ._windows import Cut, CountWindows, KeyKind, TimeWindows, _key_at, _repeated, \
    bound_columns, cut, without_nan


def extract_wide_windows(call: _pipeline.Checked, form: CountWindows | TimeWindows,
                         kind: KeyKind | None) -> Any:
    """The windows of every series of every value column of `call` (Columns.wide_names)."""
    columns = call.columns
    names, values = columns.wide_names, columns.wide_values
    assert names is not None and values is not None
    # Windows over ids in runs leave the rows in place where only some ids are out of order by
    # the sort column: those are sorted aside, column by column.
    grouping = _grouping.SharedGrouping(
        columns.library, columns.ids, columns.sort, sort_keys=columns.sort is not None,
        aside_from=(values[0], names[0]) if columns.sort is not None else None)
    # Under skipna the columns that miss values have windows of their own; the others share
    # the grouping's.
    own = [bool(call.skipna) and grouping.has_missing(column, name)
           for name, column in zip(names, values)]
    if isinstance(form, CountWindows):
        return _count_windows(call, grouping, form, kind, own)
    return _time_windows(call, grouping, form, kind, own)


def _series_of(call: _pipeline.Checked, grouping: _grouping.SharedGrouping, j: int,
               own: list[bool]) -> _pipeline.Grouped:
    """Value column j's series, NaN where a value is missing, or its values present alone where
    the column has windows of its own."""
    names, values = call.columns.wide_names, call.columns.wide_values
    assert names is not None and values is not None
    if grouping.aside is None:
        series = _pipeline.Grouped(grouping.grouped(values[j], names[j]), grouping.offsets,
                                   grouping.keys, grouping.sort_keys, grouping.nat_last)
    else:
        buffer, side_values = grouping.grouped_aside(values[j], names[j])
        side_offsets, groups = grouping.aside
        series = _pipeline.Grouped(buffer, grouping.offsets, grouping.keys, grouping.sort_keys,
                                   grouping.nat_last, (side_values, side_offsets, groups),
                                   grouping.aside_keys)
    return without_nan(series) if own[j] else series


def _first_own(count: int, own: list[bool], kept: tuple[int, Any] | None) -> list[int]:
    """The columns in the order they are computed: the one whose series is `kept` from the
    first pass first, so that it is gathered once."""
    return list(range(count)) if kept is None else [kept[0], *(j for j in range(count)
                                                                 if j != kept[0])]


def _windows_per_group(offsets: np.ndarray, form: CountWindows) -> np.ndarray:
    """How many count windows of `form` each group of `offsets` holds: one every `step` values
    while at least `min_length` are left."""
    lengths = np.diff(offsets)
    return np.where(lengths >= form.min_length, (lengths - form.min_length) // form.step + 1, 0)


def _count_windows(call: _pipeline.Checked, grouping: _grouping.SharedGrouping,
                   form: CountWindows, kind: KeyKind | None, own: list[bool]) -> Any:
    """Count windows of every column, their bounds never stored, each column's features written
    straight into its rows of one table."""
    columns = call.columns
    library = columns.library
    names, values = columns.wide_names, columns.wide_values
    assert names is not None and values is not None
    count = len(names)
    by_position = grouping.sort_keys is None  # else the sort keys label the windows
    shared = _pipeline.Grouped(np.empty(0), grouping.offsets, grouping.keys, grouping.sort_keys,
                               grouping.nat_last)
    # Every column's windows per group; under skipna a column that misses values has its own,
    # from its values present, and the series of the last one is kept for the second pass.
    counts = np.empty((count, len(grouping.offsets) - 1), dtype=np.int64)
    kept: tuple[int, _pipeline.Grouped] | None = None
    for j in range(count):
        offsets = shared.offsets
        if own[j]:
            kept = None  # one series alive at a time
            kept = (j, _series_of(call, grouping, j, own))
            offsets = kept[1].offsets
        counts[j] = _windows_per_group(offsets, form)
    firsts = np.concatenate([[0], np.cumsum(counts.sum(axis=1))])  # column j's first row
    table = _native.float64_columns(int(firsts[-1]), len(call.features))
    # Each window's first and last position within its group, or first and last sort key (as
    # int64 bits, read where its series lies: in place or aside), written natively at its row.
    positions = [np.empty(len(table), dtype=np.int64) for _ in range(2)]
    bounds = positions if by_position else [at.view(grouping.sort_keys.dtype)
                                            for at in positions]
    named = _result.describer(library, grouping.keys)

    def compute(batch: list[int], buffers: list[np.ndarray], series: _pipeline.Grouped) -> None:
        """The windows of the columns `batch` (their buffers over `series`' offsets and sort
        keys), written into their rows of the table and of the bounds; a column whose series
        lie aside in part alone."""

        def describe(group: int, first: int, c: int = 0) -> str:
            # "id 'a', value column 'b', the window from 3"
            start = np.array([first]) if by_position else _key_at(series, group, first)
            start_column = bound_columns(columns, by_position, kind, grouping.nat_last, [start])
            start_text = _result.describer(library, start_column)(0).removeprefix("id ")
            return (f"{named(group)}, value column {names[batch[c]]!r}, the window from "
                    f"{start_text}")

        _native.count_window_features(
            buffers if series.aside is None else buffers[0], series.offsets, size=form.size,
            step=form.step, min_length=form.min_length, features=call.features,
            skipna=call.skipna, describe=describe, within_groups=by_position, out=table,
            rows=[int(firsts[j]) for j in batch], bounds=tuple(positions), aside=series.aside,
            keys=None if by_position else series.sort_keys,
            side_keys=None if by_position else series.aside_keys)

    # The shared columns that are their own buffer in one pass (all rows in place); the others
    # one at a time.
    in_place = {j: buffer for j in range(count) if not own[j] and grouping.aside is None
                and (buffer := grouping.in_place(values[j], names[j])) is not None}
    if in_place:
        compute(list(in_place), list(in_place.values()), shared)
    for j in _first_own(count, own, kept):
        if j in in_place:
            continue
        if kept is not None and j == kept[0]:
            series, kept = kept[1], None
        else:
            series = _series_of(call, grouping, j, own)
        compute([j], [series.values], series)
        del series
    del in_place
    return _result_frame(call, grouping, counts, table,
                         bound_columns(columns, by_position, kind, grouping.nat_last, bounds))


def _time_windows(call: _pipeline.Checked, grouping: _grouping.SharedGrouping,
                  form: TimeWindows, kind: KeyKind | None, own: list[bool]) -> Any:
    """Time windows of every column, cut once where the column has no windows of its own, each
    column's features written straight into its rows of one table."""
    columns = call.columns
    library = columns.library
    names = columns.wide_names
    assert names is not None
    count = len(names)
    # First the windows of every column, so that the result is made once and each column's
    # rows are placed in it as soon as they are computed: those of the grouping itself, unless
    # the column has windows of its own.
    shared: Cut | None = None
    cuts: list[Cut] = []
    kept: tuple[int, _pipeline.Grouped] | None = None  # kept for the second pass
    for j in range(count):
        if own[j]:
            kept = None  # one series alive at a time
            kept = (j, _series_of(call, grouping, j, own))
            cuts.append(cut(kept[1], form, kind, columns.sort_name))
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

    # Column j's windows are rows firsts[j]:firsts[j + 1] of the result.
    firsts = np.concatenate([[0], np.cumsum([len(windows.starts) for windows in cuts])])
    # One table for all columns, each column's windows written straight into their rows.
    table = _native.float64_columns(int(firsts[-1]), len(call.features))
    named = _result.describer(library, grouping.keys)

    for j in _first_own(count, own, kept):
        name, windows = names[j], cuts[j]
        if kept is not None and j == kept[0]:
            series, kept = kept[1], None
        else:
            series = _series_of(call, grouping, j, own)

        def describe(window: int, name: Any = name, windows: Cut = windows) -> str:
            # "id 'a', value column 'b', the window from 3"
            group = int(np.searchsorted(windows.offsets, window, side="right")) - 1
            start = bound_columns(columns, False, kind, grouping.nat_last,
                                  [windows.bounds[0][window:window + 1]])
            start_text = _result.describer(library, start)(0).removeprefix("id ")
            return f"{named(group)}, value column {name!r}, the window from {start_text}"

        rows = slice(firsts[j], firsts[j + 1])
        _native.extract_ranges(series.values, windows.starts, windows.ends,
                               features=call.features, skipna=call.skipna, describe=describe,
                               out=table[rows], aside=windows.aside(series))
        del series

    counts = np.stack([np.diff(windows.offsets) for windows in cuts])  # column j, group g
    return _result_frame(call, grouping, counts, table, _stacked_bounds(call, grouping, kind,
                                                                       cuts))


def _stacked_bounds(call: _pipeline.Checked, grouping: _grouping.SharedGrouping,
                    kind: KeyKind | None, cuts: list[Cut]) -> list[Any]:
    """The window_start and window_end columns of the time windows `cuts` of every column, one
    column's after the other. For polars each cut's columns are made once and put one after the
    other as chunks (not copied: the columns that share the grouping's windows share them)."""
    columns = call.columns
    if columns.library != "polars":
        return bound_columns(columns, False, kind, grouping.nat_last,
                             [np.concatenate([windows.bounds[i] for windows in cuts])
                              for i in range(2)])
    import polars as pl

    made: dict[int, list[Any]] = {}
    for windows in cuts:
        if id(windows) not in made:
            made[id(windows)] = bound_columns(columns, False, kind, grouping.nat_last,
                                              windows.bounds)
    return [pl.concat([made[id(windows)][i] for windows in cuts], rechunk=False)
            for i in range(2)]


def _result_frame(call: _pipeline.Checked, grouping: _grouping.SharedGrouping,
                  counts: np.ndarray, table: np.ndarray, labels: list[Any]) -> Any:
    """The result of the windows of every column: `counts[j, g]` windows of column j over group
    g, their features `table` and their window_start and window_end columns `labels`, rows in
    order of column, then group, then window."""
    columns = call.columns
    library = columns.library
    names = columns.wide_names
    assert names is not None
    count, groups = counts.shape
    ids = _tiled(library, grouping.keys[0], np.tile(np.arange(groups), count))
    keys = [_repeated(library, ids, counts.ravel()),
            variable_blocks(library, names, counts.sum(axis=1))]
    shaped = dataclasses.replace(columns, kind_name=VARIABLE)
    return _result.frame_of(shaped, table, keys, call.features, labels)


def _tiled(library: str, series: Any, rows: np.ndarray) -> Any:
    """The keys `series` at `rows` (one per group and column: a few)."""
    if library == "arrow":
        return _arrow.take_array(series, rows)
    return _grouping._take(library, series, rows)
