"""The feature table and the keys of its rows turned into a frame of the caller's library:
pandas indexed by the keys as `groupby().agg()` gives them, polars and pyarrow with the keys as
leading columns (they have no index)."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._features import FEATURES
from ._grouping import ordered_object_codes
from ._input import Columns


# The columns that say where each window lies, after the keys: its start, then its end.
WINDOW_COLUMNS = ("window_start", "window_end")


def _key_names(columns: Columns) -> list[Any]:
    return [columns.id_name] if columns.kind_name is None else [columns.id_name,
                                                                 columns.kind_name]


def _pandas_frame(columns: Columns, keys: list[Any], table: np.ndarray,
                  names: list[str], windows: list[Any]) -> Any:
    """Indexed by the keys (and a window's start), as groupby().agg() (and groupby().resample())
    index theirs; a window's end is the first column."""
    import pandas as pd

    labels = _key_names(columns) + list(WINDOW_COLUMNS[:len(windows[:1])])
    levels = keys + windows[:1]
    if len(levels) == 1:
        index = pd.Index(levels[0], name=labels[0])
    else:
        level_values, codes = zip(*map(_level, levels))
        index = pd.MultiIndex(levels=level_values, codes=codes, names=labels,
                              verify_integrity=False)
    frame = pd.DataFrame(table, index=index, columns=names, copy=False)
    if windows:
        frame.insert(0, WINDOW_COLUMNS[1], windows[1].array)
    return frame


def _level(key: Any) -> tuple[Any, Any]:
    """(level, codes) of one key of a MultiIndex, the level in the key's own dtype, which
    from_arrays would infer anew for a column of objects (float64 for ints and None under
    pandas 2) and could not sort for types that do not order among themselves: object keys
    are leveled in the order of the ids, the others as from_arrays does."""
    import pandas as pd

    if key.dtype == object:
        codes, uniques = ordered_object_codes(key)
        return pd.Index(uniques, dtype=object), codes
    alone = pd.MultiIndex.from_arrays([pd.Index(key, dtype=key.dtype)])
    return alone.levels[0], alone.codes[0]


def _polars_frame(columns: Columns, keys: list[Any], table: np.ndarray,
                  names: list[str], windows: list[Any]) -> Any:
    import polars as pl

    labels = _key_names(columns) + list(WINDOW_COLUMNS[:len(windows)])
    key_series = [key.alias(label) for key, label in zip(keys + windows, labels)]
    return pl.DataFrame(key_series + [pl.Series(name, table[:, j]) for j, name in
                                      enumerate(names)])


def _arrow_table(columns: Columns, keys: list[Any], table: np.ndarray,
                 names: list[str], windows: list[Any]) -> Any:
    """A pyarrow Table: key columns of the types the caller's table had, then the features
    (NaN stays NaN: nothing of the result is missing)."""
    import pyarrow as pa

    convert = {"polars": lambda key: key.to_arrow(), "arrow": lambda key: key}
    arrays = [convert.get(columns.library, pa.array)(key) for key in keys + windows]
    for position, wanted in enumerate(columns.arrow_key_types or ()):
        if arrays[position].type != wanted:
            arrays[position] = arrays[position].cast(wanted)
    arrays += [pa.array(table[:, j]) for j in range(len(names))]
    labels = _key_names(columns) + list(WINDOW_COLUMNS[:len(windows)])
    return pa.Table.from_arrays(arrays, names=labels + names)


def frame_of(columns: Columns, table: np.ndarray, keys: list[Any],
             features: tuple[int, ...], windows: list[Any] | None = None) -> Any:
    """`keys` are the id (and kind) of every row, Series of the columns' library; `windows`,
    where given, the start and end of each row's window, Series of that library too."""
    names = [FEATURES[i] for i in features]
    windows = windows or []
    if columns.returned_as == "pyarrow":
        return _arrow_table(columns, keys, table, names, windows)
    if columns.library == "pandas":
        return _pandas_frame(columns, keys, table, names, windows)
    return _polars_frame(columns, keys, table, names, windows)


def describer(library: str, keys: list[Any]):
    """describe(i) names group i by its id (and kind) for a message."""

    def scalar(series: Any, group: int) -> Any:
        if library == "arrow":
            return series[group].as_py()
        value = series.iloc[group] if library == "pandas" else series[group]
        return value.item() if isinstance(value, np.generic) else value

    def describe(group: int) -> str:
        text = f"id {scalar(keys[0], group)!r}"
        if len(keys) > 1:
            text += f", kind {scalar(keys[1], group)!r}"
        return text

    return describe
