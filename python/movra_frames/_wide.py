"""Several value columns of one frame (a wide frame: one row per time, one column per sensor).

The rows are grouped once, by id and sort column (`_grouping.SharedGrouping`: the place each
row takes), and then each value column in turn is gathered into that order natively and
computed; only one grouped column is alive at a time, and a float64 column without missing
values whose rows stay in place is read where it is (an Arrow column of several chunks too,
each series inside a chunk read there, those across two copied aside); a column of chunks whose
rows move is gathered from its chunks as they lie. The result
has one row per id and value column, ids ascending and, within an id, the value columns in the
order given, with a column (pandas: an index level) `VARIABLE` naming the value column: the
rows of melting the value columns into one first (pandas' ``melt``, polars' ``unpivot``) and
grouping by id and that variable, but for the variable's order, and with no melted copy.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from . import _grouping, _native, _result
from ._arrow_table import ArrowTable, Column
from ._input import VARIABLE
from ._pipeline import Checked
from ._windows import _repeated


def variable_keys(library: str, names: tuple[Any, ...], positions: np.ndarray) -> Any:
    """The name of each row's value column (`positions`: its place in `names`), as the frame
    library's melt gives its variable column: str (pandas: the labels, of their own dtype) or
    Arrow string (a Column of ours, for Arrow data)."""
    if library == "pandas":
        import pandas as pd

        return pd.Series(pd.Index(list(names), tupleize_cols=False).take(positions),
                         name=VARIABLE)
    if library == "polars":
        import polars as pl

        return pl.Series(VARIABLE, list(names), dtype=pl.String).gather(positions)
    encoded = [str(name).encode() for name in names]
    name_lengths = np.array([len(text) for text in encoded], dtype=np.int64)
    name_starts = np.concatenate([[0], np.cumsum(name_lengths)[:-1]]).astype(np.int64)
    lengths = name_lengths[positions]
    offsets = np.zeros(len(positions) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    # Byte k of row r is byte k of its name: each row's bytes gathered from the names joined.
    joined = np.frombuffer(b"".join(encoded), dtype=np.uint8)
    at = np.repeat(name_starts[positions] - offsets[:-1], lengths) + np.arange(offsets[-1])
    return Column("bytes", "u", offsets=offsets, data=joined[at])


def variable_blocks(library: str, names: tuple[Any, ...], counts: np.ndarray) -> Any:
    """`variable_keys` of rows in blocks: `counts[j]` rows of value column j, one block after
    the other. For polars and Arrow the column is written natively on the pool, each name
    repeated (no row gathered from the names): polars imports its string views as they are."""
    if library == "pandas":
        return variable_keys(library, names, np.repeat(np.arange(len(names)), counts))
    encoded = [str(name).encode() for name in names]
    offsets = np.zeros(len(names) + 1, dtype=np.int64)
    np.cumsum([len(text) for text in encoded], out=offsets[1:])
    column = Column("repeated", "vu" if library == "polars" else "u", offsets=offsets,
                    data=np.frombuffer(b"".join(encoded), dtype=np.uint8),
                    numbers=np.asarray(counts, dtype=np.int64))
    if library == "polars":
        import polars as pl

        return pl.DataFrame(ArrowTable([VARIABLE], [column])).to_series()
    return column


def extract_wide(call: Checked) -> Any:
    """The features of every series of every value column of `call` (Columns.wide_names)."""
    columns = call.columns
    library = columns.library
    names = columns.wide_names
    assert names is not None and columns.wide_values is not None
    grouping = _grouping.SharedGrouping(library, columns.ids, columns.sort)
    groups, count = len(grouping.offsets) - 1, len(names)
    # Row g * count + j: group g's series of value column j. Column by column (Fortran order),
    # as the frame libraries hold them.
    table = np.empty((groups * count, len(call.features)), dtype=np.float64, order="F")
    named = _result.describer(library, grouping.keys)
    for j, (name, values) in enumerate(zip(names, columns.wide_values)):
        buffer, aside = grouping.extractable(values, name)

        def describe(group: int, name: Any = name) -> str:  # "id 'a', value column 'b'"
            return f"{named(group)}, value column {name!r}"

        table[j::count] = _native.extract(buffer, grouping.offsets, features=call.features,
                                          skipna=call.skipna, describe=describe, aside=aside)
        del buffer, aside
    keys = [_repeated(library, grouping.keys[0], np.full(groups, count)),
            variable_keys(library, names, np.tile(np.arange(count), groups))]
    shaped = dataclasses.replace(columns, kind_name=VARIABLE)
    return _result.frame_of(shaped, table, keys, call.features)
