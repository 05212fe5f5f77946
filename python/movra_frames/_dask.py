"""extract_frame (or extract_windows) over a Dask DataFrame: each series brought into one
partition, then every partition computed on the worker that holds it."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np


# Every row's place in the frame, carried through the shuffle: its partition in the high bits,
# its position in the partition in the low ones, so that sorting by it restores the frame's
# order (a shuffle concatenates the pieces of a partition in no particular order).
_ROW = "__movra_frames_row__"
_POSITION_BITS = 40


def _tag_rows(part: Any, partition_info: dict | None = None) -> Any:
    number = 0 if partition_info is None else partition_info["number"]
    position: np.ndarray = np.arange(len(part), dtype=np.int64)
    return part.assign(**{_ROW: position + (np.int64(number) << _POSITION_BITS)})


def _features_of(part: Any, options: dict[str, Any], windows: dict[str, Any] | None) -> Any:
    from . import extract_frame, extract_windows

    if windows is None:
        return extract_frame(part, **options)
    return extract_windows(part, **options, **windows)


def _features_of_partition(part: Any, restore_order: bool, options: dict[str, Any],
                           windows: dict[str, Any] | None) -> Any:
    if restore_order:
        part = part.iloc[np.argsort(part[_ROW].to_numpy(), kind="stable")].drop(columns=_ROW)
    return _features_of(part, options, windows)


def _holds_whole_ids(ddf: Any, id_column: Hashable) -> bool:
    """True where every id lies in one partition: the ids are the index, divisions known."""
    return ddf.index.name == id_column and id_column not in ddf.columns and \
        bool(ddf.known_divisions)


def extract_dask(ddf: Any, *, id_column: Hashable, value_column: Hashable | Sequence[Hashable],
                 sort_column: Hashable | None, kind_column: Hashable | None,
                 features: Sequence[str] | None, skipna: bool,
                 windows: dict[str, Any] | None = None) -> Any:
    """`windows`: the window options of extract_windows, where windows are asked for."""
    import dask.dataframe as dd

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"expected a Dask DataFrame, got {type(ddf).__qualname__}; for a "
                        "frame held in memory call movra_frames.extract_frame")
    options: dict[str, Any] = {"id_column": id_column, "value_column": value_column,
               "sort_column": sort_column, "kind_column": kind_column,
               "features": features, "skipna": skipna}
    # The empty frame that describes the partitions goes through every check on the client,
    # and its result describes the result's partitions.
    meta = _features_of(ddf._meta, options, windows)
    if _ROW in ddf.columns:
        raise ValueError(f"the column name {_ROW!r} is taken for the frame's own use")

    if _holds_whole_ids(ddf, id_column):
        return ddf.map_partitions(_features_of_partition, False, options, windows, meta=meta,
                                  align_dataframes=False)
    keys = [id_column] if kind_column is None else [id_column, kind_column]
    if any(key == ddf.index.name and key not in ddf.columns for key in keys):
        ddf = ddf.reset_index()  # the shuffle hashes columns
    tagged = ddf.map_partitions(_tag_rows, meta=_tag_rows(ddf._meta))
    shuffled = tagged.shuffle(on=keys, npartitions=ddf.npartitions)
    return shuffled.map_partitions(_features_of_partition, True, options, windows, meta=meta,
                                   align_dataframes=False)
