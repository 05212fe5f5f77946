"""The feature table and the keys of its rows turned into a frame of the caller's library:
pandas indexed by the keys as `groupby().agg()` gives them, polars and pyarrow with the keys as
leading columns (they have no index)."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._arrow_table import ArrowTable, Column, fixed
from ._features import FEATURES
from ._grouping import arrow_float_ids, ordered_object_codes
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
    if isinstance(key.dtype, pd.ArrowDtype) and key.dtype.numpy_dtype.kind == "f":
        # pandas levels pyarrow floats by hash, where -0.0 and 0.0 differ, then refuses the
        # two as equal categories: level them as one, by the first row's key.
        codes, _ = pd.factorize(arrow_float_ids(key), sort=True)  # -1 for missing
        firsts = np.unique(codes[codes >= 0], return_index=True)[1]
        present = np.flatnonzero(codes >= 0)
        return pd.Index(key.iloc[present[firsts]], dtype=key.dtype), codes
    alone = pd.MultiIndex.from_arrays([pd.Index(key, dtype=key.dtype)])
    return alone.levels[0], alone.codes[0]


def _polars_frame(columns: Columns, keys: list[Any], table: np.ndarray,
                  names: list[str], windows: list[Any]) -> Any:
    import polars as pl

    labels = _key_names(columns) + list(WINDOW_COLUMNS[:len(windows)])
    key_series = [key.alias(label) for key, label in zip(keys + windows, labels)]
    return pl.DataFrame(key_series + [pl.Series(name, table[:, j]) for j, name in
                                      enumerate(names)])


def _arrow_result(columns: Columns, keys: list[Any], table: np.ndarray,
                  names: list[str], windows: list[Any]) -> Any:
    """The keys (Columns of the types of the caller's columns) and the features (NaN stays
    NaN: nothing of the result is missing) as one ArrowTable, handed to the library the result
    is returned in: a pyarrow Table, a polars DataFrame, or the ArrowTable itself."""
    labels = _key_names(columns) + list(WINDOW_COLUMNS[:len(windows)])
    made = [(label, key) for label, key in zip(labels, keys + windows)
            if isinstance(key, Column)]
    features = [fixed("g", np.ascontiguousarray(table[:, j])) for j in range(len(names))]
    result = ArrowTable([label for label, _ in made] + names,
                        [key for _, key in made] + features)
    if columns.returned_as == "arrow":
        return result
    if columns.returned_as == "polars":
        import polars as pl

        return pl.DataFrame(result)
    import pyarrow as pa

    frame = pa.table(result)
    # Keys of types not read natively came as pyarrow arrays (from a pyarrow Table).
    for position, (label, key) in enumerate(zip(labels, keys + windows)):
        if not isinstance(key, Column):
            frame = frame.add_column(position, label, key)
    return frame


def frame_of(columns: Columns, table: np.ndarray, keys: list[Any],
             features: tuple[int, ...], windows: list[Any] | None = None) -> Any:
    """`keys` are the id (and kind) of every row, Series of the columns' library; `windows`,
    where given, the start and end of each row's window, Series of that library too."""
    names = [FEATURES[i] for i in features]
    windows = windows or []
    if columns.library == "arrow":
        return _arrow_result(columns, keys, table, names, windows)
    if columns.library == "pandas":
        return _pandas_frame(columns, keys, table, names, windows)
    return _polars_frame(columns, keys, table, names, windows)


def describer(library: str, keys: list[Any]):
    """describe(i) names group i by its id (and kind) for a message."""

    def scalar(series: Any, group: int) -> Any:
        if isinstance(series, Column):
            return series.take([group]).to_pylist()[0]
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
