"""Columns of Arrow data read natively, and what the grouping needs of them.

`read_columns` hands any object of the Arrow PyCapsule protocol (a pyarrow Table, RecordBatch
or RecordBatchReader, a DuckDB result, a polars frame, ...) to `_native.read_arrow`, which takes
its batches once through `__arrow_c_stream__` (or `__arrow_c_array__`), checks the buffers of
the columns asked for (and of no other) against their layout, and gives the numbers of each
fixed-width column as NumPy arrays over the Arrow buffers, not copied (one array where the column
is one chunk, a list of one a chunk where it is several, which the grouping reads where they
lie), booleans as one array, with a mask of its missing elements from the validity bitmaps.
Integer, float, boolean, date, time, timestamp and duration columns go to the grouping from
those arrays; ids, kinds and sort columns of strings, binaries (fixed-size ones among them),
decimals (as byte strings of their width, then in numeric order) and dictionaries get codes (and
keys) from the native grouping of byte strings in the same read. Keys come back as
`_arrow_table.Column`s of the column's own Arrow type, made from those arrays, so that no
library is needed here. Other columns (intervals, dictionaries of decimals, ...) are grouped
through pyarrow, polars or pandas from the pyarrow Table they came in, and refused for other
inputs.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _native
from ._arrow_table import Column, fixed, format_name

_INT64_MIN = np.iinfo(np.int64).min

# Arrow format strings of the fixed-width columns read natively, by what their numbers mean.
_INTEGERS = frozenset("cCsSiIlL")
_FLOATS = frozenset("efg")
_TEMPORAL_PREFIXES = ("td", "tt", "ts", "tD")
_INTEGER_DTYPES = {"c": np.int8, "C": np.uint8, "s": np.int16, "S": np.uint16, "i": np.int32,
                   "I": np.uint32, "l": np.int64, "L": np.uint64}


@dataclass(frozen=True)
class ArrowColumn:
    """One column: its Arrow format string, its dictionary (None, or the values' format and
    whether the dictionary is ordered), its numbers (None for a column that is neither of fixed
    width nor boolean, or is dictionary-encoded; booleans one byte each) and missing mask (None
    where none is missing), and the pyarrow Table it came from where it came in one (for the
    columns grouped through another library), else None."""

    name: str
    format: str
    dictionary: Any
    # The numbers as read: one array, or for a column of several chunks a list of one array per
    # chunk, each over its Arrow buffer (not copied); `numbers` joins them where one is needed,
    # afresh each time, so that the joined copy lives only as long as its use (ids' codes).
    parts: Any
    missing: Any
    # (codes, groups, the last group holds the missing ids, key offsets, key bytes, integer
    # keys) of a column of strings, binaries or dictionaries grouped natively; else None.
    codes: Any
    table: Any

    @property
    def numbers(self) -> Any:
        return np.concatenate(self.parts) if isinstance(self.parts, list) else self.parts

    @property
    def number_dtype(self) -> Any:
        """The NumPy dtype of the numbers."""
        return self.parts[0].dtype if isinstance(self.parts, list) else self.parts.dtype

    @property
    def dtype(self) -> str:
        """The column's type as pyarrow names it (for messages)."""
        if self.dictionary is None:
            return format_name(self.format)
        values, ordered = self.dictionary
        return (f"dictionary<values={format_name(values)}, indices={format_name(self.format)}, "
                f"ordered={int(ordered)}>")

    @property
    def arrow(self) -> Any:
        """The column as a pyarrow ChunkedArray, from the pyarrow Table it came in."""
        if self.table is None:
            raise _not_grouped(self)
        return self.table.column(self.name)

    @property
    def integer(self) -> bool:
        return self.parts is not None and self.format in _INTEGERS

    @property
    def floating(self) -> bool:
        return self.parts is not None and self.format in _FLOATS

    @property
    def temporal(self) -> bool:
        return self.parts is not None and self.format.startswith(_TEMPORAL_PREFIXES)

    @property
    def boolean(self) -> bool:
        return self.parts is not None and self.format == "b"


def _not_grouped(column: ArrowColumn) -> TypeError:
    return TypeError(
        f"column {column.name!r} of Arrow type {column.dtype} is grouped only from a pyarrow "
        "Table or a polars DataFrame; pass the data as one (pa.table(data) or "
        "pl.DataFrame(data)), or convert the column to integers or strings first")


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
    return byte_strings(dtype) or pa.types.is_fixed_size_binary(dtype)


def read_columns(source: Any, names: dict[str, str],
                 table: Any = None) -> tuple[list[str], dict[str, ArrowColumn]]:
    """(the field names of `source`, {keyword: ArrowColumn} for the keywords whose column
    `names` gives and `source` holds), `source` read once. `table`: the pyarrow Table or
    RecordBatch `source` is, if it is one."""
    used = list(dict.fromkeys(names.values()))
    grouped = [names[k] for k in ("id_column", "kind_column", "sort_column") if k in names]
    fields, found = _native.read_arrow(source, used, list(dict.fromkeys(grouped)))
    return fields, {keyword: ArrowColumn(name, *_in_numeric_order(found[name]), table=table)
                    for keyword, name in names.items() if name in found}


def _in_numeric_order(entry: tuple[Any, ...]) -> tuple[Any, ...]:
    """An entry of `_native.read_arrow` with the codes of a decimal column (numbered natively as
    byte strings of their width) put in ascending numeric order."""
    format_, dictionary, parts, missing, codes = entry
    if codes is None or dictionary is not None or not format_.startswith("d:"):
        return entry
    return format_, dictionary, parts, missing, _decimal_codes(format_, codes)


def _fixed_width(format_: str) -> int:
    """The bytes of an element of a fixed_size_binary ("w:") or decimal ("d:") format."""
    if format_.startswith("w:"):
        return int(format_[2:])
    parts = format_[2:].split(",")
    return (int(parts[2]) if len(parts) > 2 else 128) // 8


def _decimal_codes(format_: str, codes: tuple[Any, ...]) -> tuple[Any, ...]:
    """Native codes of decimal ids, numbered in the byte order of their values, numbered again in
    ascending numeric order (equal values have equal bytes: one scale a column): the distinct
    values, two's-complement little-endian words, are compared from the most significant word
    (signed) down, and each row's code becomes its value's rank; the keys follow."""
    numbers, groups, has_null, offsets, data, integers = codes
    count = groups - int(has_null)
    width = _fixed_width(format_)
    if count < 2:
        return codes
    if width < 8:  # decimal32: one int32 word
        order = np.argsort(data.view("<i4"), kind="stable")
    else:
        words = data.view("<u8").reshape(count, width // 8)
        order = np.lexsort([words[:, k] for k in range(width // 8 - 1)]
                           + [words[:, -1].view("<i8")])
    rank = np.empty(groups, dtype=np.uint32)
    rank[order] = np.arange(count, dtype=np.uint32)
    if has_null:
        rank[count] = count
    keys = data.reshape(count, width)[order].reshape(-1)
    return rank[numbers], groups, has_null, offsets, keys, integers


# ---------------------------------------------------------------------------------------------
# What the grouping asks of a column


def int64_view(column: ArrowColumn) -> Any:
    """The column's ids as int64 numbers (integers and temporal columns without missing entries
    and within the int64 range), or None: one int64 array, or for a column of several chunks the
    list of its chunks' integer arrays as they lie, which the native codes and runs read where
    they lie (one after another) rather than joined first."""
    if not (column.integer or column.temporal) or column.missing is not None:
        return None
    parts = column.parts
    if isinstance(parts, list):
        return None if any(beyond_int64(part) for part in parts) else parts
    if beyond_int64(parts):
        return None
    return parts if parts.dtype == np.int64 else parts.astype(np.int64)


def beyond_int64(numbers: Any) -> bool:
    """Whether integer numbers hold one beyond the int64 range (uint64 ones only can)."""
    return bool(numbers.dtype == np.uint64 and len(numbers)
                and numbers.max() > np.iinfo(np.int64).max)


def native_codes(source: Any, with_keys: bool = False) -> tuple[Any, int, Any] | None:
    """(codes, groups, None) of the column "ids" of an Arrow object (a one-column frame of
    another library), from the native grouping of byte strings and dictionaries; None where it
    holds something else. `with_keys` puts the keys third, as `coded` makes them."""
    _, found = _native.read_arrow(source, ["ids"], ["ids"])
    format_, dictionary, parts, missing, codes = found["ids"]
    if codes is None:
        return None
    if not with_keys:
        return codes[0], codes[1], None
    column = ArrowColumn("ids", format_, dictionary, parts, missing, codes, table=None)
    return coded(column)


# Formats of strings and binaries, whose keys are their bytes: the native grouping codes them.
_BYTE_STRING_FORMATS = ("u", "U", "z", "Z", "vu", "vz")


def coded(column: ArrowColumn) -> tuple[Any, int, Any] | None:
    """(codes, groups, the keys as a Column of the column's type) of a column grouped natively,
    or None."""
    if column.codes is None:
        # A column of byte strings (or of fixed-width ones, decimals among them) that the reader
        # left without codes has no chunk to group (no rows): no codes, and no keys, of its own
        # type.
        plain = column.dictionary is None and column.format.startswith(("w:", "d:"))
        value_format = column.format if column.dictionary is None else column.dictionary[0]
        if not plain and value_format not in _BYTE_STRING_FORMATS:
            return None
        return (np.empty(0, np.uint32), 0,
                _keys(column, False, np.zeros(1, np.int64), np.empty(0, np.uint8), None))
    codes, groups, has_null, key_offsets, key_bytes, key_integers = column.codes
    return codes, groups, _keys(column, has_null, key_offsets, key_bytes, key_integers)


def _keys(column: ArrowColumn, has_null: bool, offsets: Any, data: Any, integers: Any) -> Column:
    """The keys of natively grouped ids, in code order (a missing one last), made over the
    native buffers."""
    value_format = column.format if column.dictionary is None else column.dictionary[0]
    count = len(integers) if integers is not None else len(offsets) - 1
    missing = None
    if has_null:
        missing = np.zeros(count + 1, dtype=bool)
        missing[count] = True
    if integers is not None:
        dtype = _INTEGER_DTYPES[value_format]
        numbers = integers.view(np.uint64) if dtype is np.uint64 else integers
        numbers = numbers.astype(dtype, copy=False)
        if has_null:
            numbers = np.append(numbers, np.zeros(1, dtype))
        keys = Column("fixed", value_format, numbers=numbers, missing=missing)
    elif value_format.startswith(("w:", "d:")):  # fixed_size_binary, decimals: keys of one width
        numbers = data.view(f"V{_fixed_width(value_format)}")
        if has_null:
            numbers = np.append(numbers, np.zeros(1, numbers.dtype))
        keys = Column("fixed", value_format, numbers=numbers, missing=missing)
    else:
        if has_null:
            offsets = np.append(offsets, offsets[-1:])
        keys = Column("bytes", value_format, offsets=offsets, data=data, missing=missing)
    if column.dictionary is None:
        return keys
    # The distinct values as the dictionary, each present key its own index.
    values = keys if not has_null else keys.take(np.arange(count))
    index_dtype = _INTEGER_DTYPES[column.format]
    indices = Column("fixed", column.format, numbers=np.arange(len(keys), dtype=index_dtype),
                     missing=missing)
    return Column("dictionary", column.format, indices=indices, values=values,
                  ordered=column.dictionary[1])


def number_codes(column: ArrowColumn) -> tuple[Any, int, None] | None:
    """(codes, groups, None) of a column of numbers or booleans not taken as int64 numbers
    (floats, booleans, integers with missing entries, uint64 beyond int64), in ascending order
    as polars ranks them: -0.0 and 0.0 one group, NaN one group after the numbers, missing ones
    last; None for a column that holds no numbers."""
    numbers, missing = column.numbers, column.missing
    if numbers is None:
        return None
    present = numbers if missing is None else numbers[~missing]
    uniques, inverse = np.unique(present, return_inverse=True)  # NaNs one value, last
    codes = np.empty(len(numbers), dtype=np.int64)
    if missing is None:
        codes[:] = inverse.reshape(-1)
        return codes, len(uniques), None
    codes[~missing] = inverse.reshape(-1)
    codes[missing] = len(uniques)
    return codes, len(uniques) + 1, None


def from_numbers(column: ArrowColumn, numbers: Any) -> Any:
    """A Column of the column's type from int64 numbers of `int64_view(column)` (or the keys
    `coded` made already)."""
    if not isinstance(numbers, np.ndarray):
        return numbers
    return fixed(column.format, numbers.astype(column.number_dtype, copy=False))


def values(column: ArrowColumn) -> tuple[Any, Any]:
    """(the numbers, one array or a list of one a chunk; the mask of missing ones or None) of
    an integer or float column."""
    return column.parts, column.missing


def order(column: ArrowColumn, chunks: bool = False) -> tuple[Any, bool] | None:
    """Sort keys as `_grouping._order` gives them, or None for a column read another way. With
    `chunks`, the keys of a column of several chunks that are float64 or int64 already with none
    missing are the list of its chunks' arrays, as they lie."""
    if (chunks and isinstance(column.parts, list) and column.missing is None
            and column.number_dtype in (np.float64, np.int64)
            and (column.floating or column.integer or column.temporal)):
        return column.parts, column.number_dtype == np.int64
    # The numbers themselves where they are the keys already (float64, int64) and none is
    # missing: the Arrow buffer of one chunk, read in place, or the chunks joined once.
    if column.floating:
        keys = column.numbers.astype(np.float64, copy=False)
        if column.missing is not None:
            keys = _writable(keys)
            keys[column.missing] = np.nan
        return keys, False
    if (column.integer and column.format != "L") or column.temporal:
        keys = column.numbers.astype(np.int64, copy=False)
        if column.missing is not None:
            keys = _writable(keys)
            keys[column.missing] = _INT64_MIN
        return keys, True
    if column.codes is not None or column.integer or column.boolean:
        # Dense ranks (of strings, uint64, booleans), missing ones the smallest int64.
        if column.codes is not None:
            codes, groups, has_null = column.codes[:3]
            keys = codes.astype(np.int64)
            gone = (codes == groups - 1) if has_null else None
        else:
            keys, groups, _ = number_codes(column)
            gone = column.missing
        if gone is not None:
            keys[gone] = _INT64_MIN
        return keys, True
    return None


def _writable(keys: Any) -> Any:
    """`keys`, or a copy of them where they are a read-only view of an Arrow buffer."""
    return keys if keys.flags.writeable else keys.copy()


def take(column: ArrowColumn, rows: Any) -> Any:
    """The column's elements at `rows` (first rows of groups): a Column of its type, or for a
    column not read natively a pyarrow array."""
    if column.parts is not None and column.dictionary is None:
        missing = None if column.missing is None else column.missing[rows]
        kind = "bool" if column.boolean else "fixed"
        return Column(kind, column.format, numbers=_numbers_at(column.parts, rows),
                      missing=missing if missing is not None and missing.any() else None)
    found = coded(column)
    if found is not None:  # the keys of the rows' codes
        codes, _, keys = found
        return keys.take(codes[rows])
    return take_array(column.arrow, rows)


def _numbers_at(parts: Any, rows: Any) -> Any:
    """The numbers at `rows` of one array, or of a list of one a chunk, without joining the
    chunks."""
    if not isinstance(parts, list):
        return parts[rows]
    rows = np.asarray(rows, dtype=np.int64)
    bounds = np.cumsum([0, *(len(part) for part in parts)])
    chunk_of = np.searchsorted(bounds, rows, side="right") - 1
    taken = np.empty(len(rows), dtype=parts[0].dtype)
    for k, part in enumerate(parts):
        here = chunk_of == k
        if here.any():
            taken[here] = part[rows[here] - bounds[k]]
    return taken


def take_array(array: Any, rows: Any) -> Any:
    """The elements of a Column, or of a pyarrow array (or chunked array), at `rows`, of the
    array's type."""
    if isinstance(array, Column):
        return array.take(rows)
    import pyarrow as pa

    dtype = array.type
    # pyarrow has no take for the view types: through their large form, and back.
    wide = {pa.string_view(): pa.large_string(), pa.binary_view(): pa.large_binary()}.get(dtype)
    if wide is not None:
        return array.cast(wide).take(rows).cast(dtype)
    rows = np.asarray(rows, dtype=np.int64)
    if (isinstance(array, pa.ChunkedArray) and array.num_chunks > 1
            and not pa.types.is_dictionary(dtype) and (not len(rows) or rows.min() >= 0)):
        return _take_from_chunks(array, rows)
    return array.take(rows)


def _take_from_chunks(array: Any, rows: Any) -> Any:
    """`array.take(rows)` chunk by chunk: pyarrow's take over a chunked array joins all of its
    chunks first (a copy of the whole column, strings and all), where the rows, put in order,
    are taken from each chunk in turn and only what they take is joined. Rows are 0 or more."""
    import pyarrow as pa

    order = np.argsort(rows, kind="stable")
    ordered = rows[order]
    bounds = np.cumsum([0, *(len(chunk) for chunk in array.chunks)])
    cuts = np.searchsorted(ordered, bounds)
    pieces = [chunk.take(ordered[a:b] - start)
              for chunk, start, a, b in zip(array.chunks, bounds, cuts[:-1], cuts[1:])]
    taken = pa.concat_arrays(pieces) if pieces else pa.array([], array.type)
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    return taken.take(back)


def from_keys(column: ArrowColumn, numbers: Any, missing: Any) -> Column:
    """A Column of the sort column's type from the sort keys the grouping hands back (int64 or
    float64 numbers of its elements), missing where `missing` (a bool mask, or None)."""
    return fixed(column.format, numbers.astype(column.number_dtype, copy=False), missing)


def library_series(column: ArrowColumn) -> tuple[str, Any]:
    """(library, Series) of the column in polars (else pandas), for the paths of those
    libraries: ids, kinds and sort keys of types not read natively; ("pyarrow", None) where
    neither is installed."""
    data = column.arrow
    try:
        import polars as pl
    except ImportError:
        pass
    else:
        return "polars", pl.from_arrow(data)
    try:
        import pandas as pd
    except ImportError:
        return "pyarrow", None
    return "pandas", data.to_pandas(types_mapper=pd.ArrowDtype)


def dense_ranks(column: ArrowColumn) -> Any:
    """Ranks 1.. of the column's values in ascending order (equal values, equal ranks), one more
    than the largest for every missing one, by pyarrow's own sort, where neither polars nor
    pandas is installed; for the columns of a type pyarrow ranks that are not read natively."""
    import pyarrow as pa
    import pyarrow.compute as pc

    data = column.arrow
    if pa.types.is_dictionary(data.type):
        data = data.cast(data.type.value_type)
    ranked = (pa.types.is_string(data.type) or pa.types.is_large_string(data.type)
              or pa.types.is_binary(data.type) or pa.types.is_large_binary(data.type)
              or pa.types.is_boolean(data.type) or pa.types.is_integer(data.type)
              or pa.types.is_decimal(data.type))
    if not ranked:
        raise TypeError(f"column {column.name!r} of Arrow type {column.dtype} is grouped "
                        "through polars or pandas, and neither is installed; pip install "
                        "polars (or pandas)")
    ranks = pc.rank(data, sort_keys="ascending", null_placement="at_end", tiebreaker="dense")
    return ranks.to_numpy().astype(np.int64)
