"""The steps every frame entry takes (`extract_frame`, `extract_windows`): the frame's columns and
keywords checked, then its rows grouped into one float64 buffer of series."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _grouping, _input


@dataclass(frozen=True)
class Checked:
    """A call's columns and keywords, checked."""

    columns: _input.Columns
    features: tuple[int, ...]
    skipna: bool


@dataclass(frozen=True)
class Grouped:
    """The series of a frame: series g is ``values[offsets[g]:offsets[g + 1]]``, with key
    ``keys[0][g]`` (id, then kind) and, where asked for, the sort key of each value; or, for
    the series listed in `aside` (the `aside` of `_native.extract`), its slice of the side
    buffer there, and its sort keys the same slice of `aside_keys`. `values` may be the list of a
    column's chunks, which `_native.extract` reads where they lie (positions run on from one
    chunk to the next), unless grouped for one buffer."""

    values: np.ndarray | list[np.ndarray]
    offsets: np.ndarray
    keys: list[Any]
    sort_keys: np.ndarray | None = None
    int_min_missing: bool = False
    aside: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None
    aside_keys: np.ndarray | None = None


def checked(df: Any, *, id_column: Hashable, value_column: Any,
            sort_column: Hashable | None, kind_column: Hashable | None,
            features: Sequence[str] | None, skipna: object) -> Checked:
    """`value_column` may list several value columns (`Columns.wide_names`)."""
    library = _input.library_of(df)
    chosen = _input.feature_indices(features)
    skip = _input.check_skipna(skipna)
    wide = _input.several_values(value_column, library)
    if wide is None:
        _input.check_names(id_column, value_column, sort_column, kind_column, library, chosen)
    else:
        _input.check_wide_names(id_column, wide, sort_column, kind_column, library)
        _input.check_names(id_column, wide[0], sort_column, None, library, chosen)
    columns = _input.columns_of(df, library, id_column=id_column, value_column=value_column,
                                sort_column=sort_column, kind_column=kind_column,
                                wide_names=wide)
    return Checked(columns, chosen, skip)


def grouped(call: Checked, *, with_sort_keys: bool = False, one_buffer: bool = False) -> Grouped:
    """The series of ids out of order may lie aside (`Grouped.aside`), the others in the value
    column itself; `with_sort_keys` adds the sort keys of both (`Grouped.sort_keys`,
    `Grouped.aside_keys`). Without `with_sort_keys` or `one_buffer`, for `_native.extract`, the
    series across the chunks of the value column lie aside too, and `values` may be the list of
    its chunks as they lie; with either, `values` is one array (windows cut ranges out of it)."""
    columns = call.columns
    sort_keys: list[Any] | None = [] if with_sort_keys else None
    aside: list[Any] = []
    buffer, offsets, keys = _grouping.group_frame(
        columns.library, columns.ids, columns.values, kinds=columns.kinds, sort_by=columns.sort,
        skipna=call.skipna, value_name=str(columns.value_name), sort_keys=sort_keys, aside=aside,
        chunks=not (with_sort_keys or one_buffer))
    side = aside[0] if aside else None
    if sort_keys:
        side_keys = None if side is None else side[3]
        return Grouped(buffer, offsets, keys, sort_keys[0], sort_keys[1],
                       None if side is None else side[:3], side_keys)
    return Grouped(buffer, offsets, keys, aside=side)
