"""Columns of Arrow data read natively, and what the grouping needs of them.

`read_columns` hands a pyarrow Table or RecordBatch (or any object of the Arrow PyCapsule
protocol) to `_native.read_arrow`, which takes its batches once through `__arrow_c_stream__`
(or `__arrow_c_array__`), checks every buffer against its layout, and gives the numbers of each
fixed-width column as one NumPy array (the Arrow buffer itself, not copied, where the column is
one chunk) with a mask of its missing elements from the validity bitmaps. Integer, float,
date, time, timestamp and duration columns go to the grouping from those arrays; ids, kinds and
sort columns of strings, binaries and dictionaries get codes (and keys) from the native grouping
of byte strings in the same read; other columns (booleans, floats as ids, decimals) take the
path of the frame library that reads them (polars, else pandas, else pyarrow's rank), as a
pyarrow Table did before. Keys come back as pyarrow arrays.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _native

_INT64_MIN = np.iinfo(np.int64).min

# Arrow format strings of the fixed-width columns read natively, by what their numbers mean.
_INTEGERS = frozenset("cCsSiIlL")
_FLOATS = frozenset("efg")
_TEMPORAL_PREFIXES = ("td", "tt", "ts", "tD")


@dataclass(frozen=True)
class ArrowColumn:
    """One column: its Arrow format string, its numbers (None for a column that is not of fixed
    width, or is dictionary-encoded) and missing mask (None where none is missing), and the
    pyarrow array or chunked array it came from (for its type, its keys and other paths)."""

    name: str
    format: str
    dictionary: bool
    numbers: Any
    missing: Any
    # (codes, groups, the last group holds the missing ids, key offsets, key bytes, integer
    # keys) of a column of strings, binaries or dictionaries grouped natively; else None.
    codes: Any
    arrow: Any

    @property
    def dtype(self) -> Any:
        return self.arrow.type

    @property
    def integer(self) -> bool:
        return self.numbers is not None and self.format in _INTEGERS

    @property
    def floating(self) -> bool:
        return self.numbers is not None and self.format in _FLOATS

    @property
    def temporal(self) -> bool:
        return self.numbers is not None and self.format.startswith(_TEMPORAL_PREFIXES)


def natively_coded(dtype: Any) -> bool:
    """Whether ids of this pyarrow type get their codes from the native grouping of byte
    strings and dictionaries."""
    import pyarrow as pa

    def byte_strings(t: Any) -> bool:
        return (pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_binary(t)
                or pa.types.is_large_binary(t) or pa.types.is_string_view(t)
                or pa.types.is_binary_view(t))

    if pa.types.is_dictionary(dtype):
        return byte_strings(dtype.value_type) or pa.types.is_integer(dtype.value_type)
    return byte_strings(dtype)


def read_columns(table: Any, names: dict[str, str]) -> dict[str, ArrowColumn]:
    """{keyword: ArrowColumn} for the columns `names` gives by keyword, which `table` (a pyarrow
    Table or RecordBatch) holds once each."""
    used = list(dict.fromkeys(names.values()))
    selected = table.select(used)
    grouped = [names[k] for k in ("id_column", "kind_column", "sort_column") if k in names]
    coded = [name for name in dict.fromkeys(grouped)
             if natively_coded(selected.schema.field(name).type)]
    _, found = _native.read_arrow(selected, used, coded)
    return {keyword: ArrowColumn(name, *found[name], arrow=selected.column(name))
            for keyword, name in names.items()}


# ---------------------------------------------------------------------------------------------
# What the grouping asks of a column


def int64_view(column: ArrowColumn) -> Any:
    """The column as int64 numbers (integers and temporal columns without missing entries and
    within the int64 range), or None."""
    if not (column.integer or column.temporal) or column.missing is not None:
        return None
    numbers = column.numbers
    if numbers.dtype == np.uint64 and len(numbers) and numbers.max() > np.iinfo(np.int64).max:
        return None
    return numbers if numbers.dtype == np.int64 else numbers.astype(np.int64)


def native_codes(source: Any, key_type: Any = None) -> tuple[Any, int, Any] | None:
    """(codes, groups, None) of the column "ids" of an Arrow object (a one-column frame of
    another library), from the native grouping of byte strings and dictionaries; None where it
    holds something else. With `key_type` (the column's pyarrow type) the keys come third, as
    `coded` makes them."""
    _, found = _native.read_arrow(source, ["ids"], ["ids"])
    codes = found["ids"][4]
    if codes is None:
        return None
    keys = None if key_type is None else _keys(key_type, *codes[2:])
    return codes[0], codes[1], keys


def coded(column: ArrowColumn) -> tuple[Any, int, Any] | None:
    """(codes, groups, the keys as a pyarrow array of the column's type) of a column grouped
    natively, or None."""
    if column.codes is None:
        return None
    codes, groups, has_null, key_offsets, key_bytes, key_integers = column.codes
    return codes, groups, _keys(column.dtype, has_null, key_offsets, key_bytes, key_integers)


def _keys(dtype: Any, has_null: bool, offsets: Any, data: Any, integers: Any) -> Any:
    """The keys of natively grouped ids, in code order, made over the native buffers."""
    import pyarrow as pa

    value_type = dtype.value_type if pa.types.is_dictionary(dtype) else dtype
    if integers is not None:
        unsigned = pa.types.is_uint64(value_type)
        keys = pa.array(integers.view(np.uint64) if unsigned else integers).cast(value_type)
    else:
        text = not (pa.types.is_binary(value_type) or pa.types.is_large_binary(value_type)
                    or pa.types.is_binary_view(value_type))
        wide = pa.large_string() if text else pa.large_binary()
        keys = pa.Array.from_buffers(wide, len(offsets) - 1,
                                     [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        keys = keys.cast(value_type)
    if has_null:
        keys = pa.concat_arrays([keys, pa.nulls(1, keys.type)])
    if pa.types.is_dictionary(dtype):
        keys = keys.dictionary_encode().cast(dtype)
    return keys


def from_numbers(column: ArrowColumn, numbers: Any) -> Any:
    """A pyarrow array of the column's type from int64 numbers of `int64_view(column)` (or the
    keys `coded` made already)."""
    import pyarrow as pa

    if not isinstance(numbers, np.ndarray):
        return numbers
    physical = np.ascontiguousarray(numbers.astype(column.numbers.dtype, copy=False))
    return pa.Array.from_buffers(column.dtype, len(physical), [None, pa.py_buffer(physical)])


def values(column: ArrowColumn) -> tuple[Any, Any]:
    """(the numbers, the mask of missing ones or None) of an integer or float column."""
    return column.numbers, column.missing


def order(column: ArrowColumn) -> tuple[Any, bool] | None:
    """Sort keys as `_grouping._order` gives them, or None for a column read another way."""
    if column.floating:
        keys = column.numbers.astype(np.float64)
        if column.missing is not None:
            keys[column.missing] = np.nan
        return keys, False
    if (column.integer and column.format != "L") or column.temporal:
        keys = column.numbers.astype(np.int64)
        if column.missing is not None:
            keys[column.missing] = _INT64_MIN
        return keys, True
    if column.codes is not None:  # ranks of strings, missing ones last
        codes, groups, has_null = column.codes[:3]
        keys = codes.astype(np.int64)
        if has_null:
            keys[codes == groups - 1] = _INT64_MIN
        return keys, True
    return None


def take(column: ArrowColumn, rows: Any) -> Any:
    """The column's elements at `rows` (first rows of groups), as a pyarrow array of its type."""
    return take_array(column.arrow, rows)


def take_array(array: Any, rows: Any) -> Any:
    """The elements of a pyarrow array (or chunked array) at `rows`, of the array's type."""
    import pyarrow as pa

    dtype = array.type
    # pyarrow has no take for the view types: through their large form, and back.
    wide = {pa.string_view(): pa.large_string(), pa.binary_view(): pa.large_binary()}.get(dtype)
    if wide is None:
        return array.take(rows)
    return array.cast(wide).take(rows).cast(dtype)


def from_keys(column: ArrowColumn, numbers: Any, missing: Any) -> Any:
    """A pyarrow array of the sort column's type from the sort keys the grouping hands back
    (int64 or float64 numbers of its elements), null where `missing` (a bool mask, or None)."""
    import pyarrow as pa

    physical = np.ascontiguousarray(numbers.astype(column.numbers.dtype, copy=False))
    validity = None
    if missing is not None and missing.any():
        validity = pa.py_buffer(np.packbits(~missing, bitorder="little"))
    return pa.Array.from_buffers(column.dtype, len(physical), [validity, pa.py_buffer(physical)])


def library_series(column: ArrowColumn) -> tuple[str, Any]:
    """(library, Series) of the column in polars (else pandas), for the paths of those
    libraries: ids, kinds and sort keys that are not numbers; ("pyarrow", None) where neither
    is installed."""
    try:
        import polars as pl
    except ImportError:
        pass
    else:
        return "polars", pl.from_arrow(column.arrow)
    try:
        import pandas as pd
    except ImportError:
        return "pyarrow", None
    return "pandas", column.arrow.to_pandas(types_mapper=pd.ArrowDtype)


def dense_ranks(column: ArrowColumn) -> Any:
    """Ranks 1.. of the column's values in ascending order (equal values, equal ranks), one more
    than the largest for every missing one, by pyarrow's own sort: for columns of strings,
    binaries, booleans and integers with missing entries where neither polars nor pandas is
    installed. (Floats are not ranked here: pyarrow ranks NaN with the missing values.)"""
    import pyarrow as pa
    import pyarrow.compute as pc

    data = column.arrow
    if pa.types.is_dictionary(data.type):
        data = data.cast(data.type.value_type)
    wide = {pa.string_view(): pa.large_string(), pa.binary_view(): pa.large_binary()}
    if data.type in wide:
        data = data.cast(wide[data.type])
    ranked = (pa.types.is_string(data.type) or pa.types.is_large_string(data.type)
              or pa.types.is_binary(data.type) or pa.types.is_large_binary(data.type)
              or pa.types.is_boolean(data.type) or column.integer or column.temporal)
    if not ranked:
        raise TypeError(f"column {column.name!r} of Arrow type {column.dtype} is grouped "
                        "through polars or pandas, and neither is installed; pip install "
                        "polars (or pandas)")
    ranks = pc.rank(data, sort_keys="ascending", null_placement="at_end", tiebreaker="dense")
    return ranks.to_numpy().astype(np.int64)
