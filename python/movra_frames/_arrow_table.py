"""Arrow columns made from NumPy arrays, and the table of them a result is handed out as.

A `Column` describes one Arrow array by the NumPy arrays of its buffers (numbers and a mask of
missing elements; offsets and bytes of strings; indices and values of a dictionary) and its Arrow
format string. `ArrowTable` copies its columns into native buffers of its own once and hands
them out through the Arrow PyCapsule interface (`__arrow_c_stream__`, `__arrow_c_schema__`), so
that any Arrow library imports it without pyarrow being needed here.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _native


@dataclass(frozen=True)
class Column:
    """One Arrow array: `kind` "fixed" (`numbers` of the format's width), "bool" (`numbers` one
    byte each), "bytes" (`offsets` int64 into `data`, format "u", "U", "z", "Z", "vu" or "vz"),
    "repeated" (as "bytes", element j `numbers[j]` times over, block after block, written
    natively; nothing missing) or "dictionary" (`indices`, a fixed Column, into `values`, a
    Column); `missing` is a bool mask or None."""

    kind: str
    format: str
    numbers: Any = None
    missing: Any = None
    offsets: Any = None
    data: Any = None
    indices: Column | None = None
    values: Column | None = None
    ordered: bool = False

    def __len__(self) -> int:
        if self.kind == "dictionary":
            assert self.indices is not None
            return len(self.indices)
        if self.kind == "bytes":
            return len(self.offsets) - 1
        if self.kind == "repeated":
            return int(np.sum(self.numbers))
        return len(self.numbers)

    def description(self) -> tuple[Any, ...]:
        """The description `_native.arrow_table` takes."""
        missing = None if self.missing is None else np.ascontiguousarray(self.missing, bool)
        if self.kind == "fixed":
            return ("fixed", self.format, np.ascontiguousarray(self.numbers), missing)
        if self.kind == "bool":
            return ("bool", np.ascontiguousarray(self.numbers, np.uint8), missing)
        if self.kind == "bytes":
            return ("bytes", self.format, np.ascontiguousarray(self.offsets, np.int64),
                    np.ascontiguousarray(self.data, np.uint8), missing)
        if self.kind == "repeated":
            return ("repeated", self.format, np.ascontiguousarray(self.offsets, np.int64),
                    np.ascontiguousarray(self.data, np.uint8),
                    np.ascontiguousarray(self.numbers, np.int64))
        assert self.indices is not None and self.values is not None
        return ("dictionary", self.indices.description(), self.values.description(), self.ordered)

    def take(self, rows: Any) -> Column:
        """The elements at `rows` (int positions), as a Column of the same type."""
        rows = np.asarray(rows, dtype=np.intp)
        if self.kind == "repeated":
            return self._elements().take(rows)
        missing = None if self.missing is None else self.missing[rows]
        if self.kind in ("fixed", "bool"):
            return Column(self.kind, self.format, numbers=self.numbers[rows], missing=missing)
        if self.kind == "dictionary":
            assert self.indices is not None
            return Column("dictionary", self.format, indices=self.indices.take(rows),
                          values=self.values, ordered=self.ordered)
        starts = self.offsets[:-1][rows]
        sizes = self.offsets[1:][rows] - starts
        offsets = np.zeros(len(rows) + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        # Byte j of the result is byte j - offsets[k] + starts[k] of the source, for its row k.
        positions = np.repeat(starts - offsets[:-1], sizes) + np.arange(offsets[-1])
        return Column("bytes", self.format, offsets=offsets, data=self.data[positions],
                      missing=missing)

    def to_pylist(self) -> list[Any]:
        """The elements as Python objects: int, float, bool, str (bytes for binaries), None for
        missing ones; dates, times, timestamps and durations as their integer counts of the
        format's unit."""
        if self.kind == "repeated":
            return self._elements().to_pylist()
        if self.kind == "dictionary":
            assert self.indices is not None and self.values is not None
            values = self.values.to_pylist()
            indices = self.indices.to_pylist()
            return [None if i is None else values[i] for i in indices]
        if self.kind == "bytes":
            text = self.format in ("u", "U", "vu")
            raw = self.data.tobytes()
            items: list[Any] = [raw[a:b] for a, b in zip(self.offsets[:-1].tolist(),
                                                          self.offsets[1:].tolist())]
            if text:
                items = [item.decode("utf-8", "surrogateescape") for item in items]
        elif self.kind == "bool":
            items = [bool(v) for v in self.numbers.tolist()]
        else:
            items = self.numbers.tolist()
        if self.missing is not None:
            items = [None if gone else item for item, gone in zip(items, self.missing.tolist())]
        return items

    def _elements(self) -> Column:
        """A "repeated" Column as the "bytes" Column of its elements."""
        names = Column("bytes", self.format, offsets=self.offsets, data=self.data)
        return names.take(np.repeat(np.arange(len(self.numbers)), self.numbers))


def fixed(format_: str, numbers: Any, missing: Any = None) -> Column:
    return Column("fixed", format_, numbers=numbers, missing=_mask(missing))


def _mask(missing: Any) -> Any:
    return None if missing is None or not np.any(missing) else np.asarray(missing, dtype=bool)


class ArrowTable:
    """A table of the Arrow PyCapsule interface: what a call returns for Arrow data where neither
    pyarrow nor polars is installed. Any Arrow library imports it without a copy of the
    caller's making (``pa.table(t)``, ``pl.DataFrame(t)``, ``nanoarrow.c_array_stream(t)``,
    ``duckdb.sql("select * from t")``), as often as wanted: each import shares the table's
    buffers, which are freed when the table and every imported array are gone.

    Attributes
    ----------
    column_names : list of str
        The names of the columns, in order.
    num_rows : int
        The number of rows.

    Examples
    --------
    >>> import numpy as np
    >>> from movra_frames._arrow_table import ArrowTable, fixed
    >>> t = ArrowTable(["id", "mean"], [fixed("l", np.array([1, 2])),
    ...                                 fixed("g", np.array([0.5, 2.0]))])
    >>> t.to_pydict()
    {'id': [1, 2], 'mean': [0.5, 2.0]}
    >>> t
    movra_frames.ArrowTable: 2 rows
      id: int64
      mean: double
    """

    def __init__(self, names: list[str], columns: list[Column]) -> None:
        rows = len(columns[0]) if columns else 0
        self._names = list(names)
        self._columns = list(columns)
        self._rows = rows
        self._export = _native.arrow_table(self._names, [c.description() for c in columns], rows)

    @property
    def column_names(self) -> list[str]:
        return list(self._names)

    @property
    def num_rows(self) -> int:
        return self._rows

    def to_pydict(self) -> dict[str, list[Any]]:
        """{name: the column's elements as Python objects} (see `Column.to_pylist`)."""
        return {name: column.to_pylist() for name, column in zip(self._names, self._columns)}

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._export.__arrow_c_stream__(requested_schema)

    def __arrow_c_schema__(self) -> Any:
        return self._export.__arrow_c_schema__()

    def __len__(self) -> int:
        return self._rows

    def __repr__(self) -> str:
        lines = [f"movra_frames.ArrowTable: {self._rows} rows"]
        lines += [f"  {name}: {type_name(column)}"
                  for name, column in zip(self._names, self._columns)]
        return "\n".join(lines)


# pyarrow's names of the types by their format strings.
_NAMES = {
    "b": "bool", "c": "int8", "C": "uint8", "s": "int16", "S": "uint16", "i": "int32",
    "I": "uint32", "l": "int64", "L": "uint64", "e": "halffloat", "f": "float", "g": "double",
    "u": "string", "U": "large_string", "z": "binary", "Z": "large_binary",
    "vu": "string_view", "vz": "binary_view", "tdD": "date32[day]", "tdm": "date64[ms]",
    "tts": "time32[s]", "ttm": "time32[ms]", "ttu": "time64[us]", "ttn": "time64[ns]",
}
_UNITS = {"s": "s", "m": "ms", "u": "us", "n": "ns"}


def format_name(format_: str) -> str:
    """The name pyarrow gives the type of an Arrow format string (the format itself for types
    named nowhere here)."""
    if format_ in _NAMES:
        return _NAMES[format_]
    if format_.startswith("ts") and format_[2:3] in _UNITS and format_[3:4] == ":":
        zone = format_[4:]
        return f"timestamp[{_UNITS[format_[2]]}" + (f", tz={zone}]" if zone else "]")
    if format_.startswith("tD") and format_[2:] in _UNITS:
        return f"duration[{_UNITS[format_[2]]}]"
    if format_.startswith("w:"):
        return f"fixed_size_binary[{format_[2:]}]"
    if format_.startswith("d:"):
        parts = format_[2:].split(",")
        bits = parts[2] if len(parts) > 2 else "128"
        return f"decimal{bits}({parts[0]}, {parts[1] if len(parts) > 1 else 0})"
    return f"of format {format_!r}"


def type_name(column: Column) -> str:
    if column.kind == "dictionary":
        assert column.indices is not None and column.values is not None
        return (f"dictionary<values={type_name(column.values)}, indices="
                f"{format_name(column.indices.format)}, ordered={int(column.ordered)}>")
    return format_name(column.format)
