# The compiled part of movra_frames: features of series held in one flat buffer, and the grouping
# of a frame's rows into such a buffer. Built from movra's native core, in the same distribution;
# it shares movra's pool of MOVRA_NUM_THREADS threads and does not import movra.
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

# The features of values[offsets[i]:offsets[i + 1]] for every i, one row each, in the order of
# `features` (distinct indices into movra_frames.FEATURES; None: all ten in order), as a
# column-major (Fortran-order) table. `values` is a one-dimensional contiguous float64 array;
# `offsets` a one-dimensional integer array (any integer dtype), non-decreasing, from 0 or more to at most len(values). With `skipna` the NaNs
# of each series are left out (a series of nothing else has length 0 and NaN for the rest);
# without it, a series the median cannot take (empty, or a NaN among two or more values) raises
# ValueError naming it: `describe(i)` names series i where given, else its index and bounds.
# The GIL (where there is one) is released while the pool computes. With `aside` (side values,
# side offsets, series: the form `sort_aside` returns), series `series[k]` (strictly ascending,
# each below the count of series) is side_values[side_offsets[k]:side_offsets[k + 1]] instead.
# `values` may be a list of such arrays, the chunks of one column one after another, read where
# they lie: every series not aside must lie within one of them (ValueError naming it otherwise).
def extract(
    values: npt.NDArray[np.float64] | list[npt.NDArray[np.float64]],
    offsets: npt.NDArray[np.integer],
    *,
    features: Sequence[int] | None = None,
    skipna: bool = False,
    describe: Callable[[int], str] | None = None,
    aside: tuple[npt.NDArray[np.float64], npt.NDArray[np.integer], npt.NDArray[np.integer]]
    | None = None,
) -> npt.NDArray[np.float64]: ...

# The same for ranges values[starts[i]:ends[i]] in any order, overlapping or not (`starts`, `ends`:
# one-dimensional integer arrays of one length, 0 <= starts[i] <= ends[i] <= len(values), else
# ValueError naming the first range that is not); each range is computed from its own first value.
# With `aside` (side values, from, to), the ranges of the blocks from[k]:to[k] (ascending,
# disjoint) are positions of the side values.
def extract_ranges(
    values: npt.NDArray[np.float64],
    starts: npt.NDArray[np.integer],
    ends: npt.NDArray[np.integer],
    *,
    features: Sequence[int] | None = None,
    skipna: bool = False,
    describe: Callable[[int], str] | None = None,
    out: npt.NDArray[np.float64] | None = None,
    aside: tuple[npt.NDArray[np.float64], npt.NDArray[np.integer], npt.NDArray[np.integer]]
    | None = None,
) -> npt.NDArray[np.float64]: ...

# Rows grouped by dense codes 0..groups-1 (`codes` any integer array, every code below `groups`,
# groups below 2**32): a stable counting sort of the rows by code, in parallel, converting
# `values` (float16/32/64, integers; 64-bit ones only where float64 holds them exactly, else
# TypeError naming `value_name` and the value) to float64 on the way. With `order_by` (int64 or
# float64, one per row) each group's rows are put in its order, stable for ties, NaN last (and
# with `nat_last` the smallest int64, a datetime's NaT, last too). `missing` (bool, one per row)
# marks missing values, NaN in the buffer; with `skipna` they and NaNs are left out. Returns
# (grouped values, offsets of the groups (groups + 1, int64), first row of each group (int64,
# -1 for a code without rows), or None without `first_rows`). Codes that never fall over a
# contiguous float64 column with no `missing` and no `order_by` give the column itself as the
# grouped values (NaNs kept). `values` may be a list of arrays, the chunks of one column one after
# another, read where they lie; where those chunks are the grouped values, they come back joined
# into one array, or without `join_chunks` as a list of the chunks (every group in one of them or
# across bounds: `sort_aside` without keys finds those). RuntimeError where another thread wrote
# the codes during the call.
# With `values` None the rows' own numbers are grouped (exact float64s: where each row goes, to
# gather value columns by), or None is returned in their place where every row stays where it is.
def group_codes(
    codes: npt.NDArray[np.integer],
    groups: int,
    values: npt.NDArray[np.generic] | list[npt.NDArray[np.generic]] | None,
    *,
    order_by: npt.NDArray[np.int64] | npt.NDArray[np.float64] | None = None,
    missing: npt.NDArray[np.bool_] | None = None,
    skipna: bool = False,
    value_name: str = "value",
    nat_last: bool = False,
    first_rows: bool = True,
    keep_keys: bool = False,
    join_chunks: bool = True,
) -> tuple[npt.NDArray[np.float64] | list[npt.NDArray[np.float64]] | None, npt.NDArray[np.int64],
           npt.NDArray[np.int64] | None]: ...

# values[rows[i]] for every i as float64 (NaN where `missing`, a bool per value, marks it),
# converting as group_codes does (TypeError naming `value_name` for a 64-bit integer float64
# would round), in parallel; `rows` the row numbers group_codes gives without values (float64;
# ValueError for one that is no row of `values`), or None for every row in place. `values` may be
# a list of arrays, the chunks of one column one after another, read where they lie (`missing`
# then one per row of them all).
def gather(
    values: npt.NDArray[np.generic] | list[npt.NDArray[np.generic]],
    rows: npt.NDArray[np.float64] | None,
    *,
    missing: npt.NDArray[np.bool_] | None = None,
    value_name: str = "value",
) -> npt.NDArray[np.float64]: ...
# (With `keep_keys`, which needs `order_by`, a fourth element: each kept value's sort key in buffer
# order, as int64 bits: int64 keys as they are, float64 keys to be viewed as float64.)

# Codes 0..groups-1 of int64 or uint32 ids (or of integer chunks one after another, read where
# they lie) in ascending order of id, as (uint32 codes, groups, the distinct ids in ascending
# order: the id of each code), from a table over the ids' span; None when the span is wider than
# twice the rows.
def dense_codes(
    ids: npt.NDArray[np.int64] | npt.NDArray[np.uint32] | list[npt.NDArray[np.integer]],
) -> tuple[npt.NDArray[np.uint32], int, npt.NDArray[np.int64]] | None: ...

# The runs of int64 or uint32 ids (or of integer chunks one after another) that never fall, as
# (offsets, the id of each run); None when they fall (or another thread wrote them during the
# call).
def id_runs(
    ids: npt.NDArray[np.int64] | npt.NDArray[np.uint32] | list[npt.NDArray[np.integer]],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None: ...

# Whether the strings or binaries of the first column of the Arrow object `values` are distinct
# and in ascending byte-wise order; False where one is null.
def keys_ascend(values: object) -> bool: ...

# Reads the Arrow data of `source` once, through `__arrow_c_stream__` (every batch) or else
# `__arrow_c_array__`, checking every buffer against its layout (TypeError for an object of
# neither method, a capsule of another name or data that is not a struct of columns; ValueError
# for malformed data or a stream consumed already). Returns (the field names, {name: (Arrow
# format string, dictionary, numbers, missing, codes)}) for the names asked for that it holds
# (only their buffers are checked and read): `dictionary` None, or (the values' format string,
# whether the dictionary is ordered) for a dictionary-encoded column; `numbers` the fixed-width
# column's numbers as a read-only array (the Arrow buffer itself where there is one batch; else
# a list of the batches' buffers, the empty ones left out), booleans as one uint8 array of 0 and
# 1, or None for other columns, `missing` a bool mask of the elements
# the validity bitmaps mark missing, or None where none is; `codes`, for the names in `coded` of
# columns of strings or binaries (any layout, fixed-size ones too), of decimals (as byte strings
# of their width, in byte order: the caller puts them in numeric order) or of dictionaries of
# strings, binaries or integers, their native grouping: (uint32 codes of the rows in ascending
# order of key, groups, whether the last group is the missing ids, the keys as int64 offsets and
# uint8 bytes of a large_string body or as int64 integers, the others None), else None.
def read_arrow(
    source: object,
    names: list[str],
    coded: list[str],
) -> tuple[list[str], dict[str, tuple[str, tuple[str, bool] | None,
                                      npt.NDArray[np.generic] | list[npt.NDArray[np.generic]] | None,
                                      npt.NDArray[np.bool_] | None, tuple[object, ...] | None]]]: ...
# Columns made of NumPy arrays (copied once into buffers of its own), handed out through the Arrow
# PyCapsule interface; its buffers live until it and every structure exported from it are gone.
class ArrowExport:
    def __arrow_c_stream__(self, requested_schema: object = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
# An ArrowExport of `rows` rows: one name per column, each column ("fixed", format, numbers,
# missing), ("bool", uint8 values, missing), ("bytes", format, int64 offsets, uint8 bytes,
# missing), ("repeated", format, int64 offsets, uint8 bytes, int64 counts: element j counts[j]
# times, block after block, written on the pool) or ("dictionary", indices (a "fixed" column),
# values, ordered); missing a bool mask or None. ValueError for a column of another length,
# offsets that fall or leave the bytes, a count below 0, or an index outside its dictionary.
def arrow_table(names: list[str], columns: list[tuple[object, ...]], rows: int) -> ArrowExport: ...
# Windows of `size` positions, one starting every `step` positions from each group's first
# (groups: offsets as for `extract`); one cut short by its group's end is kept while it holds at
# least `min_length` (default `size`). Returns (starts, ends, window offsets per group), int64.
# With `positions`, also each window's first and last position within its group.
def count_windows(
    offsets: npt.NDArray[np.integer],
    *,
    size: int,
    step: int = 1,
    min_length: int = ...,
    positions: bool = False,
) -> tuple[npt.NDArray[np.int64], ...]: ...

# numpy.repeat(values, counts) for a one-dimensional contiguous array of elements of 1, 2, 4 or 8
# bytes (its dtype kept) and int64 counts, written on the worker pool.
def repeat(values: npt.NDArray[Any], counts: npt.NDArray[np.int64]) -> npt.NDArray[Any]: ...

# Whether a one-dimensional contiguous array holds a missing value: a NaN among float64, the
# smallest int64 (a missing key) among int64.
def any_missing(values: npt.NDArray[np.float64] | npt.NDArray[np.int64]) -> bool: ...

# A new uninitialised float64 table (rows, columns), column by column, which several
# extract_ranges calls fill block by block (out=).
def float64_columns(rows: int, columns: int) -> npt.NDArray[np.float64]: ...

# The features of the windows `count_windows` gives over values (offsets as for `extract`), their
# bounds never stored: (features as `extract` gives them, window offsets per group, first and
# last position of each window, within its group or, with within_groups=False, in values).
# describe(group, first position within the group) names a window whose median cannot be taken.
# `values` may also list several value columns of one length, which share the windows: column
# c's are rows c * windows on of the table, or with `out` (a table of float64_columns) rows
# rows[c] on of out; with `bounds` = (first, last), int64 arrays of out's rows, each column's
# first and last positions are written at its rows there (and returned). With a list of values,
# describe(group, first position, column).
# With `aside` (side values, side offsets, groups: `sort_aside`'s first three; one value column,
# with or without `out`) those groups are read from the side values; with `keys` (one per value, int64 or
# float64; `side_keys` beside the side values) first and last are each window's first and last
# key, as int64 bits.
def count_window_features(
    values: npt.NDArray[np.float64] | Sequence[npt.NDArray[np.float64]],
    offsets: npt.NDArray[np.integer],
    *,
    size: int,
    step: int = 1,
    min_length: int = ...,
    features: Sequence[int] | None = None,
    skipna: bool = False,
    describe: Callable[[int, int], str] | Callable[[int, int, int], str] | None = None,
    within_groups: bool = True,
    out: npt.NDArray[np.float64] | None = None,
    rows: Sequence[int] | None = None,
    bounds: tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None = None,
    aside: tuple[npt.NDArray[np.float64], npt.NDArray[np.integer], npt.NDArray[np.integer]]
    | None = None,
    keys: npt.NDArray[np.int64] | npt.NDArray[np.float64] | None = None,
    side_keys: npt.NDArray[np.int64] | npt.NDArray[np.float64] | None = None,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64],
           npt.NDArray[np.int64]]: ...

# Time windows over each group's sort keys (int64 or float64, ascending within each group,
# missing ones last: NaN, and with `nat_last` the smallest int64): with `every`, [k * every,
# k * every + period) from the first key's k on, empty ones left out, labelled k * every; without
# it one window (t - period, t] a row, labelled t; `closed` ("left", "right", "both", "none")
# says which ends belong. `period` and `every` are ints for int64 keys, floats for float64 keys.
# Returns (starts, ends, window offsets per group, labels as int64 bits); with `both_ends`, each
# window's start and end in place of the labels. With `aside` (side keys, side offsets, groups)
# those groups' keys are read from the side keys, and their windows are positions there.
def time_windows(
    keys: npt.NDArray[np.int64] | npt.NDArray[np.float64],
    offsets: npt.NDArray[np.integer],
    *,
    period: int | float,
    every: int | float | None = None,
    closed: str = "right",
    nat_last: bool = False,
    both_ends: bool = False,
    aside: tuple[npt.NDArray[np.int64] | npt.NDArray[np.float64], npt.NDArray[np.integer],
                 npt.NDArray[np.integer]] | None = None,
) -> tuple[npt.NDArray[np.int64], ...]: ...

# Whether the keys never fall within any group (offsets as for `extract`), missing ones last, so
# that a stable sort by key would leave every group as it is; one parallel pass.
def keys_in_order(
    keys: npt.NDArray[np.int64] | npt.NDArray[np.float64],
    offsets: npt.NDArray[np.integer],
    *,
    nat_last: bool = False,
) -> bool: ...

# None where `keys_in_order` holds and no group crosses the end of a chunk of `values` (one
# float64 array, or a list of them one after another, read where they lie; `keys` likewise, in
# chunks of their own, all int64 or all float64); else those groups
# (offsets as for `extract`), their values copied one after another into a side buffer and,
# where there are `keys` (None: no sort), each sorted by key (stably, missing keys last): (side
# values, side offsets, the groups in ascending order), the `aside` of `extract`. One parallel
# pass checks the order; the copy and sort run on the pool.
# `with_keys` adds the side values' keys (int64 bits) fourth.
def sort_aside(
    values: npt.NDArray[np.float64] | list[npt.NDArray[np.float64]],
    keys: npt.NDArray[np.int64] | npt.NDArray[np.float64] | list[npt.NDArray[np.int64]]
    | list[npt.NDArray[np.float64]] | None,
    offsets: npt.NDArray[np.integer],
    *,
    nat_last: bool = False,
    with_keys: bool = False,
) -> tuple[npt.NDArray[Any], ...] | None: ...
