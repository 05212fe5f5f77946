"""Grouping the rows of a long frame into one float64 buffer and the offsets of its series.

`group_frame` takes the columns already picked out of the frame (pandas or polars Series of
one length) and returns the grouped values (one float64 array), the offsets of the series in
it and the keys of each series (id, then kind where given) as Series of the frame's library.
`SharedGrouping` finds that grouping once for several value columns of one frame and applies
it to each in turn.

The work is native (movra_frames._native): integer and datetime ids get dense codes from a
table over their span (no sort, no hash), string ids (polars String and Binary,
pyarrow-backed pandas strings, Arrow strings and dictionaries) codes from the native grouping
of byte strings over their Arrow form, polars Categoricals from their physical numbers and the
native ranks of the categories present, pandas categoricals from their own codes, other Arrow
numbers and booleans NumPy's unique, other ids the frame library's own codes (pandas' factorize,
a polars dense rank); then one stable counting sort of the rows by code, in parallel, scatters
the values into the grouped buffer, converting them to float64 on the way; a sort column orders
each group's rows, group by group. Rows whose codes never fall over a float64 column are grouped
already: that column itself is the buffer, not copied; integer ids and polars Categoricals in
ascending runs (`_run_finder`) are found so without codes. The keys of integer and datetime ids are
made from the numbers of their codes, in the ids' dtype, those of pandas' string dtypes from the
native keys, those of polars Categoricals from one row of each category present, in rank order;
other keys are taken from each group's first row.
"""

import numpy as np

from . import _arrow, _native
from ._arrow_table import ArrowTable
from ._input import unhashable

_INT64_MIN = np.iinfo(np.int64).min
_INT64_MAX = np.iinfo(np.int64).max


def group_frame(library, ids, values, *, kinds=None, sort_by=None, skipna=True,
                value_name="value", sort_keys=None, aside=None, chunks=False):
    """(values, offsets, keys): the rows grouped by id (and kind) in ascending order, missing
    ids (kinds) last, each group's rows in the order of `sort_by` (stable; missing last) or of
    the frame. With `skipna` missing values (NaN, None, NA, null) are left out, so a group of
    nothing else is empty; without it they are NaN.

    With `sort_keys` (a list, and `sort_by` given) the sort keys of the values kept, in buffer
    order, are appended to it: int64 (datetimes' NaT and polars' nulls the smallest int64) or
    float64 (missing ones NaN), then whether the smallest int64 stands for a missing key.

    With `aside` (a list) integer ids in runs over a float64 column whose sort keys fall within
    some ids (or, with `chunks`, whose chunks' bounds fall inside some ids) leave the column as
    it is: the values are the column (with `chunks` one array, or the list of its chunks as they
    lie), and (side values, side offsets, those ids' series), the `aside` of `_native.extract`,
    are appended to it, those ids' values sorted (or copied) into a buffer of their own; with
    `sort_keys` too, the sort keys appended to it are the column's own and those ids' keys,
    sorted with their values, come fourth in the tuple (in the sort column's dtype). With
    `chunks` and `aside`, ids that take codes (strings, categoricals, kinds) whose codes never
    fall over such a column of chunks leave its chunks as they lie in the same way (no sort)."""
    listed = chunks and aside is not None and sort_keys is None
    in_place = listed and kinds is None
    order, nat_last = ((None, False) if sort_by is None
                       else _order(library, sort_by, chunks=in_place))
    if kinds is None:
        runs = _id_runs(library, ids, values, value_name, order, nat_last,
                        aside=aside is not None, with_keys=sort_keys is not None,
                        chunks=in_place)
        if runs is not None:
            data, offsets, keys, in_order, side = runs
            if side is not None:
                aside.append(side)
            if in_order is not None and sort_keys is not None:
                sort_keys += [in_order, nat_last]
            return data, offsets, keys
    order = _joined(order)
    codes, groups, id_numbers = _codes(library, ids)
    if kinds is not None:
        kind_codes, kind_groups, _ = _codes(library, kinds, "kind_column")
        codes, groups = _pair_codes(codes, groups, kind_codes, kind_groups)
        id_numbers = None
    data, missing = _values(library, values, value_name)
    # Ids that are numbers come back from their codes' numbers; others from each group's first row.
    keep = sort_keys is not None and order is not None
    grouped, offsets, firsts, *kept = _native.group_codes(
        codes, groups, data, order_by=order, missing=missing, skipna=skipna,
        value_name=str(value_name), nat_last=nat_last, first_rows=id_numbers is None,
        keep_keys=keep, join_chunks=not listed)
    if keep:
        sort_keys += [kept[0].view(order.dtype), nat_last]
    if isinstance(grouped, list):  # the chunks, in place: the groups across their bounds aside
        side = _native.sort_aside(grouped, None, offsets)
        if side is not None:
            aside.append(side)
    if id_numbers is not None:
        return grouped, offsets, [_from_numbers(library, ids, id_numbers)]
    keys = [_take(library, column, firsts) for column in (ids, kinds) if column is not None]
    return grouped, offsets, keys


class SharedGrouping:
    """The grouping of `group_frame` (by id, each group's rows in the order of `sort_by`) found
    once for several value columns, with its `offsets` and `keys`, and applied to each column in
    turn by `grouped`, which gives that column's buffer with its missing values kept as NaN (the
    features leave them out under skipna), so that every column has the same offsets.

    Integer ids in runs whose sort keys (if any) are in order within each id leave every row in
    place: a float64 column without missing values is its own buffer. Otherwise the rows' own
    numbers are grouped (and sorted) once, by the ids' codes, and each column is gathered by
    them natively (none where the codes never fall and nothing is sorted: rows stay in place).

    With `sort_keys` (and `sort_by`), `sort_keys` holds the sort key of every row in buffer
    order and `nat_last` whether the smallest int64 stands for a missing key, as `group_frame`
    hands them back; else `sort_keys` is None.

    With `aside_from` too (a value column and its name), integer ids in runs of which only some
    are out of order leave every row in place as well: the rows of those ids are sorted into a
    side buffer of each column instead (`grouped_aside`), and `aside` is then (side offsets,
    those ids' groups), `aside_keys` their sort keys there, sorted with the values (found with
    the values of `aside_from`); else both are None.
    """

    def __init__(self, library, ids, sort_by=None, *, sort_keys=False, aside_from=None):
        self._library = library
        self._rows = None
        self.aside = self.aside_keys = None
        order, self.nat_last = (None, False) if sort_by is None else _order(library, sort_by)
        self._order = order
        nat_last = self.nat_last
        self.sort_keys = order if sort_keys else None  # rows in place: the keys in row order
        find_runs = _run_finder(library, ids)
        found = find_runs() if find_runs is not None else None
        if found is not None:
            if order is None or _native.keys_in_order(order, found[0], nat_last=nat_last):
                self.offsets, key = found
                self.keys = [key]
                return
            side = None
            if sort_keys and aside_from is not None:
                side = _native.sort_aside(self._float_buffer(*aside_from), order, found[0],
                                          nat_last=nat_last, with_keys=True)
            if side is not None:
                self.offsets, key = found
                self.keys = [key]
                self.aside = (side[1], side[2])
                self.aside_keys = side[3].view(order.dtype)
                return
        codes, groups, id_numbers = _codes(library, ids)
        keep = sort_keys and order is not None
        self._rows, self.offsets, firsts, *kept = _native.group_codes(
            codes, groups, None, order_by=order, nat_last=nat_last,
            first_rows=id_numbers is None, keep_keys=keep)
        if keep:
            self.sort_keys = kept[0].view(order.dtype)
        self.keys = [_from_numbers(library, ids, id_numbers) if id_numbers is not None
                     else _take(library, ids, firsts)]

    def _float_buffer(self, values, value_name):
        """The column `values` in row order as float64, NaN where missing: the column itself
        where it is one such array."""
        data, missing = _values(self._library, values, value_name)
        if (not isinstance(data, list) and missing is None and data.dtype == np.float64
                and data.flags.c_contiguous):
            return data
        # The chunks of an Arrow column are read where they lie, into one buffer.
        return _native.gather(data, None, missing=missing, value_name=str(value_name))

    def grouped_aside(self, values, value_name):
        """(buffer, side values) of the column `values` where rows lie `aside`: the column in
        row order (float64, NaN where missing), and the values of the ids out of order sorted
        into a side buffer as the shared one was."""
        buffer = self._float_buffer(values, value_name)
        side = _native.sort_aside(buffer, self._order, self.offsets, nat_last=self.nat_last)
        if side is None or not (np.array_equal(side[1], self.aside[0])
                                and np.array_equal(side[2], self.aside[1])):
            raise RuntimeError("the sort column changed while the windows were cut; call again "
                               "once no other thread writes the frame")
        return buffer, side[0]

    def grouped(self, values, value_name):
        """The column `values` grouped: float64, NaN where missing. The chunks of an Arrow column
        are gathered from where they lie, not joined first."""
        data, missing = _values(self._library, values, value_name)
        if not isinstance(data, list) and self._in_place(data, missing):
            return data
        return _native.gather(data, self._rows, missing=missing, value_name=str(value_name))

    def extractable(self, values, value_name):
        """(values, aside) of the column `values` for `_native.extract` over `offsets`: the
        chunks of an Arrow column of float64 numbers where every row stays in place, as they lie,
        with the series across a bound between two of them copied aside (`sort_aside`); else
        the column `grouped`, and None."""
        data, missing = _values(self._library, values, value_name)
        if (isinstance(data, list) and self._rows is None and missing is None
                and all(part.dtype == np.float64 and part.flags.c_contiguous for part in data)):
            return data, _native.sort_aside(data, None, self.offsets)
        return self.grouped(values, value_name), None

    def in_place(self, values, value_name):
        """The column `values` where it is its own grouped buffer (float64 in one piece without
        missing entries, its rows in place), else None: it is then gathered by `grouped`."""
        data, missing = _values(self._library, values, value_name)
        return data if not isinstance(data, list) and self._in_place(data, missing) else None

    def _in_place(self, data, missing):
        return (self._rows is None and missing is None and data.dtype == np.float64
                and data.flags.c_contiguous)

    def has_missing(self, values, value_name):
        """Whether the column `values` misses a value (a null, or a NaN among floats), looked for
        in the column as it is, without grouping it."""
        data, missing = _values(self._library, values, value_name)
        if missing is not None:
            return bool(missing.any())
        for part in data if isinstance(data, list) else [data]:
            if part.dtype == np.float64 and part.ndim == 1 and part.flags.c_contiguous and (
                    part.flags.aligned):
                if _native.any_missing(part):
                    return True
            elif part.dtype.kind == "f" and np.isnan(part).any():
                return True
        return False


def _id_runs(library, ids, values, value_name, order=None, nat_last=False, aside=False,
             with_keys=False, chunks=False):
    """Ids sorted already (`_run_finder`) over a float64 column without missing entries: the
    runs of the ids are the groups, and the column itself is the buffer where the sort keys (if
    any) are in order within each id already, as in frames in time order by id; else a copy of
    it with the ids out of order sorted. (values, offsets, keys, the sort keys in buffer order,
    None). With `aside`, the ids out of order (and with `chunks` those whose rows cross a bound
    between the column's chunks) are sorted (or copied) into a side buffer and the column stays
    the buffer (with `chunks` one array or the list of its chunks, read where they lie): the
    fifth item is then the `aside` of `_native.extract` (a tuple, with `with_keys` the side
    buffer's sort keys fourth), or None where no id lies aside."""
    find_runs = _run_finder(library, ids)
    if find_runs is None:
        return None
    data, missing = _values(library, values, value_name)
    parts = data if isinstance(data, list) else [data]
    if missing is not None or any(part.dtype != np.float64 or not part.flags.c_contiguous
                                  for part in parts):
        return None
    found = find_runs()
    if found is None:
        return None
    offsets, key = found
    keys = [key]
    if not chunks and isinstance(data, list):  # the chunks one after another are the buffer
        data = np.concatenate(data)
    if aside and (order is not None or isinstance(data, list)):
        side = _native.sort_aside(data, order, offsets, nat_last=nat_last, with_keys=with_keys)
        if side is not None and with_keys:
            side = (*side[:3], side[3].view(order.dtype))
        return data, offsets, keys, order, side
    order = _joined(order)
    if isinstance(data, list):  # the chunks one after another are the buffer
        data = np.concatenate(data)
    if order is not None and not _native.keys_in_order(order, offsets, nat_last=nat_last):
        # Copies, with only the ids out of order sorted.
        data, sorted_keys = _native.sort_runs(data, order, offsets, nat_last=nat_last)
        return data, offsets, keys, sorted_keys.view(order.dtype), None
    return data, offsets, keys, order, None


def _run_finder(library, ids):
    """Where `ids` may lie in runs of ascending ids that need no codes (integers, datetimes and
    dates without missing entries; a polars Categorical without nulls), a function that finds
    them: it returns (offsets, keys), each id one run of rows and the runs in the order the codes
    would give the groups, or None where they are not such runs. None where they cannot be."""
    numbers = _int64_view(library, ids)
    if numbers is not None:
        def integer_runs():
            found = _native.id_runs(numbers)
            return None if found is None else (found[0], _from_numbers(library, ids, found[1]))

        return integer_runs
    if library == "polars" and len(ids) and not ids.null_count():
        import polars as pl

        if ids.dtype == pl.Categorical:
            return lambda: _polars_categorical_runs(ids)
    return None


def _polars_categorical_runs(series):
    """(offsets, keys) of a polars Categorical series without nulls whose physical numbers never
    fall and whose categories, taken in that order, ascend by value (as those of sorted rows,
    registered in the order they came, do): each category's rows are one run, and the runs in
    order are the groups that its codes (`_polars_categorical_codes`) would give, found in one
    pass over the numbers, without codes. The keys are each run's first row. None otherwise."""
    import polars as pl

    numbers = series.to_physical().to_numpy()
    if numbers.dtype not in (np.uint8, np.uint16, np.uint32):
        return None
    found = _native.id_runs(numbers.astype(np.uint32, copy=False))
    if found is None:
        return None
    offsets = found[0]
    keys = series.gather(offsets[:-1])
    if not _native.keys_ascend(pl.DataFrame([keys.cast(pl.String).alias("ids")])):
        return None
    return offsets, keys


# ---------------------------------------------------------------------------------------------
# Codes of ids and kinds: 0..groups-1 in ascending order of the values, missing ones last.


def _dense(numbers):
    """(codes, groups, the distinct numbers in ascending order) of int64 numbers (or of the list
    of integer chunks `_int64_view` gives, read where they lie): native over their span, else
    NumPy's unique (over the chunks joined)."""
    if not isinstance(numbers, list):
        numbers = np.ascontiguousarray(numbers, dtype=np.int64)
    found = _native.dense_codes(numbers)
    if found is not None:
        return found
    if isinstance(numbers, list):
        numbers = np.concatenate(numbers).astype(np.int64, copy=False)
    uniques, codes = np.unique(numbers, return_inverse=True)
    return codes.astype(np.int64, copy=False), len(uniques), uniques


def _pair_codes(codes, groups, kind_codes, kind_groups):
    """(codes, groups) of the (id, kind) pairs present, numbered in the order of (id, kind)."""
    if int(groups) * int(kind_groups) - 1 <= _INT64_MAX:  # the largest pair number fits
        pair_codes, pair_groups, _ = _dense(
            np.asarray(codes, dtype=np.int64) * kind_groups + kind_codes)
        return pair_codes, pair_groups
    # More than about 3*10^9 rows: the pair number would overflow int64, so the rows are put in
    # order of (id, kind) instead and the pairs numbered where either changes.
    codes = np.asarray(codes, dtype=np.int64)
    kind_codes = np.asarray(kind_codes, dtype=np.int64)
    order = np.lexsort((kind_codes, codes))
    ordered_codes, ordered_kinds = codes[order], kind_codes[order]
    starts = np.ones(len(order), dtype=bool)
    starts[1:] = ((ordered_codes[1:] != ordered_codes[:-1])
                  | (ordered_kinds[1:] != ordered_kinds[:-1]))
    numbers = np.cumsum(starts, dtype=np.int64) - 1
    pair_codes = np.empty(len(order), dtype=np.int64)
    pair_codes[order] = numbers
    return pair_codes, int(numbers[-1]) + 1 if len(numbers) else 0


def _int64_view(library, series):
    """The series as int64 numbers in its own order (integers, datetimes, dates), or None where
    it has missing entries or holds something else: one int64 array, or for a series of several
    chunks the list of its chunks' integer arrays as they lie (`_chunk_numbers`)."""
    if library == "arrow":
        return _arrow.int64_view(series)
    if library == "pandas":
        import pandas as pd

        dtype = series.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "iu" and dtype.itemsize < 8:
            return series.to_numpy().astype(np.int64)
        if isinstance(dtype, np.dtype) and dtype.kind == "i":
            return series.to_numpy()
        if isinstance(dtype, np.dtype) and dtype.kind == "M" and not series.isna().any():
            return series.to_numpy().view(np.int64)
        if isinstance(dtype, pd.ArrowDtype):  # pyarrow-backed integers without missing ones
            import pyarrow as pa

            chunked = series.array.__arrow_array__()
            if not pa.types.is_integer(chunked.type) or chunked.null_count:
                return None
            return _chunk_numbers(chunked.chunks)
        return None
    import polars as pl

    dtype = series.dtype
    if series.null_count() or not (dtype.is_integer() or dtype in (pl.Date, pl.Datetime)
                                   or isinstance(dtype, pl.Datetime)):
        return None
    if dtype == pl.UInt64 and series.max() > np.iinfo(np.int64).max:
        return None
    physical = series.to_physical()
    if physical.n_chunks() > 1:
        return _chunk_numbers(physical.get_chunks())
    return physical.cast(pl.Int64).to_numpy()


def _chunk_numbers(chunks):
    """The integer numbers of `chunks` (pyarrow arrays or polars Series without missing
    entries) for the native codes and runs, not copied: the list of the non-empty chunks' NumPy
    arrays where there are several, else one int64 array; None where one holds a number beyond
    the int64 range."""
    arrays = [chunk.to_numpy() for chunk in chunks if len(chunk)]
    if any(_arrow.beyond_int64(array) for array in arrays):
        return None
    if len(arrays) > 1:
        return arrays
    return arrays[0].astype(np.int64, copy=False) if arrays else np.empty(0, np.int64)


def _from_numbers(library, series, numbers):
    """A series of the dtype (and name) of `series` from int64 numbers of `_int64_view(series)`
    (or the keys that native codes made already, returned as they are)."""
    if library in ("pandas", "polars") and not isinstance(numbers, np.ndarray):
        return numbers
    if library == "arrow":
        return _arrow.from_numbers(series, numbers)
    if library == "pandas":
        import pandas as pd

        dtype = series.dtype
        if isinstance(dtype, pd.ArrowDtype):
            physical = numbers.astype(dtype.numpy_dtype, copy=False)
            return pd.Series(pd.array(physical, dtype=dtype), name=series.name)
        array = numbers.view(dtype) if dtype.kind == "M" else numbers.astype(dtype, copy=False)
        return pd.Series(array, name=series.name, copy=False)
    import polars as pl

    return pl.Series(series.name, numbers).cast(series.dtype)


def _codes(library, series, keyword="id_column"):
    """(codes, groups, the number of each code where the series holds numbers, or the keys
    where the native codes made them, else None)."""
    numbers = _int64_view(library, series)
    if numbers is not None:
        return _dense(numbers)
    if library == "arrow":  # native codes, or those of the library that reads the column
        found = _arrow.coded(series)
        if found is None:
            found = _arrow.number_codes(series)
        if found is not None:
            return found
        other, converted = _arrow.library_series(series)
        if converted is not None:
            return _codes(other, converted, keyword)
        ranks = _arrow.dense_ranks(series)
        return ranks - 1, int(ranks.max(initial=0)), None
    if library == "pandas":
        native = _pandas_native_codes(series)
        if native is None:
            native = _pandas_category_codes(series)
        if native is not None:
            return native
        return _pandas_codes(series, keyword)
    native = _polars_native_codes(series)
    if native is not None:
        return native
    import polars as pl

    ranks = series.rank("dense")  # 1.., null for nulls
    count = ranks.max() or 0
    codes = (ranks.fill_null(count + 1) - 1).cast(pl.Int64).to_numpy()
    return codes, count + (1 if series.null_count() else 0), None


def _pandas_codes(series, keyword):
    """Codes of a pandas key column: ascending, every missing value (None, NaN, NA, NaT) in one
    group after the others; object columns in the order of `_object_order`."""
    import pandas as pd

    if isinstance(series.dtype, pd.ArrowDtype) and series.dtype.numpy_dtype.kind == "f":
        codes, uniques = pd.factorize(arrow_float_ids(series), sort=True)
    elif series.dtype != object:
        codes, uniques = pd.factorize(series, sort=True)  # -1 for missing
    else:
        try:
            codes, uniques = ordered_object_codes(series)
        except TypeError:
            error = unhashable(keyword, series)
            if error is None:
                raise
            raise error from None
    groups = len(uniques)
    missing = codes < 0
    if not missing.any():
        return codes, groups, None
    return np.where(missing, groups, codes), groups + 1, None


def arrow_float_ids(series):
    """A pyarrow-backed pandas series of floats (float16 too, which pyarrow cannot sort) as
    float64 with -0.0 made 0.0 by adding 0.0, so that the two are one id as on every other route;
    NaN and missing entries stay apart. Only its codes are taken: the keys are its own rows."""
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc

    numbers = series.array.__arrow_array__().cast(pa.float64())
    return pd.Series(pd.arrays.ArrowExtensionArray(pc.add(numbers, 0.0)), name=series.name)


def ordered_object_codes(series):
    """(codes, uniques) of a pandas object column: the distinct values present in the order of
    `_object_order`, and each row's position among them (-1 for a missing one)."""
    import pandas as pd

    codes, uniques = pd.factorize(series, sort=False)
    if not len(uniques):
        return codes, uniques
    order = _object_order(uniques)
    rank = np.empty(len(uniques), dtype=np.int64)
    rank[order] = np.arange(len(uniques))
    return np.where(codes < 0, -1, rank[codes]), uniques[order]


def _object_order(uniques):
    """Positions of the distinct ids `uniques` in ascending order; where they do not all order
    among themselves, those that are not str come first, then the str ones, each part ascending
    where it orders among itself and in order of first appearance where it does not."""
    try:
        return np.argsort(uniques, kind="stable")
    except TypeError:
        pass
    is_str = np.fromiter((isinstance(u, str) for u in uniques), bool, len(uniques))
    parts = []
    for positions in (np.flatnonzero(~is_str), np.flatnonzero(is_str)):
        try:
            positions = positions[np.argsort(uniques[positions], kind="stable")]
        except TypeError:
            pass
        parts.append(positions)
    return np.concatenate(parts)


def _pandas_native_codes(series):
    """(codes, groups, None) of a pyarrow-backed pandas series of strings, binaries or
    dictionaries (pandas' `str` dtype among them) from the native grouping of its own Arrow
    chunks, in the order `factorize(sort=True)` gives; None for other series. For pandas'
    string dtypes (`str`, "string[pyarrow]") the keys come third, a series of that dtype made
    from the native keys through the dtype's own `__from_arrow__`."""
    import pandas as pd

    arrays = pd.arrays
    backed = (getattr(arrays, "ArrowStringArray", ()), getattr(arrays, "ArrowExtensionArray", ()))
    if not isinstance(series.array, backed):
        return None
    import pyarrow as pa

    chunked = series.array.__arrow_array__()
    if not _arrow.natively_coded(chunked.type):
        return None
    strings = isinstance(series.dtype, pd.StringDtype)
    found = _arrow.native_codes(pa.table({"ids": chunked}), with_keys=strings)
    if found is None or found[2] is None:
        return found
    codes, groups, keys = found
    keys = pa.table(ArrowTable(["ids"], [keys])).column(0).cast(chunked.type)
    keys = series.dtype.__from_arrow__(keys)
    return codes, groups, pd.Series(keys, name=series.name, copy=False)


def _pandas_category_codes(series):
    """(codes, groups, None) of a pandas `category` series from its own codes, in the order of
    its categories as `factorize(sort=True)` gives it, missing ids last; None for other dtypes."""
    import pandas as pd

    if not isinstance(series.dtype, pd.CategoricalDtype):
        return None
    numbers = series.cat.codes.to_numpy().astype(np.int64)
    numbers[numbers < 0] = len(series.cat.categories)  # missing: after every category
    codes, groups, _ = _dense(numbers)
    return codes, groups, None


def _polars_native_codes(series):
    """(codes, groups, keys) of a polars String, Binary or Categorical series from the native
    grouping of its Arrow form (polars' own string views, not copied), a Categorical's from the
    native grouping of the categories it uses, ordered by value as polars ranks it; None for
    other dtypes. (An Enum keeps polars' rank, which follows the order of its categories.)
    The keys of String and Binary ids are a series of their dtype made from the native keys,
    handed to polars through the Arrow interface (no gather from the rows); a Categorical's are
    the categories it uses (`_polars_categorical_codes`), or None where its dictionary form is
    grouped, taken from each group's first row."""
    import polars as pl

    if series.dtype not in (pl.String, pl.Binary, pl.Categorical):
        return None
    if series.dtype == pl.Categorical:
        found = _polars_categorical_codes(series)
        if found is not None:
            return found
    if series.dtype == pl.Categorical:
        return _arrow.native_codes(pl.DataFrame([series.alias("ids")]))
    chunks = _polars_arrow_chunks(series)
    found = _arrow.native_codes(
        chunks if chunks is not None else pl.DataFrame([series.alias("ids")]), with_keys=True)
    if found is None:
        return None
    codes, groups, keys = found
    keys = pl.DataFrame(ArrowTable(["ids"], [keys]))["ids"]
    return codes, groups, keys.cast(series.dtype).alias(series.name)


def _polars_arrow_chunks(series):
    """A one-column pyarrow Table ("ids") of a polars series of strings or binaries of several
    chunks, each exported alone as it lies (polars joins a frame's chunks into one to export it:
    a copy of the whole column); None for a series of one chunk, or where pyarrow is not
    installed. (A Categorical is exported joined: each chunk alone would carry all of its
    categories, numbered again for every chunk, where joined it copies 4 bytes a row.)"""
    import polars as pl

    compat = getattr(pl, "CompatLevel", None)
    if series.n_chunks() < 2 or compat is None:
        return None
    try:
        import pyarrow as pa
    except ImportError:
        return None
    newest = compat.newest()
    parts = [chunk.to_arrow(compat_level=newest) for chunk in series.get_chunks()]
    return pa.table({"ids": pa.chunked_array(parts, parts[0].type)})


def _polars_categorical_codes(series):
    """(codes, groups, keys) of a polars Categorical series through its physical numbers: a
    native pass marks the numbers the rows use in a table over them, polars gives each of those
    categories (from one row that holds it), and their native ranks as strings become each row's
    code through the table, nulls last. The keys are those categories put in the order of their
    ranks (a gather from them, not from the rows), with a null last where a row is null. None
    where the numbers span far more than the rows (categories shared with much other data),
    which the dictionary form then groups."""
    import polars as pl

    physical = series.to_physical()
    missing = series.is_null().to_numpy() if series.null_count() else None
    if missing is not None:
        physical = physical.fill_null(0)
    numbers = physical.to_numpy()
    found = _native.present_categories(numbers, missing)
    if found is None:
        return None
    places, rows = found
    present = series.gather(rows)
    values = pl.DataFrame([present.cast(pl.String).alias("ids")])
    coded = _native.category_codes(numbers, missing, places, values)
    if coded is None:
        return None
    codes, groups, ranks = coded
    # One category of each rank (the values of a Categorical's categories are distinct, so each
    # rank has one), in rank order.
    by_rank = np.empty(groups - (missing is not None), dtype=np.int64)
    by_rank[ranks] = np.arange(len(ranks))
    keys = present.gather(by_rank)
    if missing is not None:
        keys = keys.extend_constant(None, 1)
    return codes, groups, keys


# ---------------------------------------------------------------------------------------------
# Values: the column's own numbers (one array, or a list of one a chunk, which the grouping reads
# where they lie rather than joined first) and a mask of its missing entries, converted natively.


def _chunk_arrays(chunks):
    """The NumPy arrays over the non-empty ones of `chunks` (pyarrow arrays or polars Series
    without missing entries), not copied: a list where there are several, else None."""
    arrays = [chunk.to_numpy() for chunk in chunks if len(chunk)]
    return arrays if len(arrays) > 1 else None


def _refuse(name, dtype):
    raise TypeError(f"column {name!r} must hold real numbers (floats or integers), not {dtype}")


def _values(library, series, name):
    if library == "arrow":
        return _arrow.values(series)
    if library == "pandas":
        import pandas as pd

        dtype = series.dtype
        if isinstance(dtype, np.dtype):
            if dtype.kind not in "fiu" or dtype.itemsize > 8:
                _refuse(name, dtype)
            return series.to_numpy(), None
        array = series.array
        if isinstance(dtype, pd.ArrowDtype):
            numpy_dtype = dtype.numpy_dtype
            if numpy_dtype.kind not in "fiu":
                _refuse(name, dtype)
            chunked = array.__arrow_array__()
            if chunked.null_count == 0 and chunked.num_chunks > 1:
                parts = _chunk_arrays(chunked.chunks)
                if parts is not None:
                    return parts, None
            missing = series.isna().to_numpy()
            fill = np.nan if numpy_dtype.kind == "f" else 0
            data = series.to_numpy(dtype=numpy_dtype, na_value=fill)
            return data, (missing if missing.any() else None)
        if hasattr(array, "_data") and hasattr(array, "_mask"):  # pandas' nullable dtypes
            if array._data.dtype.kind not in "fiu":
                _refuse(name, dtype)
            return array._data, (array._mask if array._mask.any() else None)
        _refuse(name, dtype)
    dtype = series.dtype
    if not dtype.is_numeric() or dtype.is_decimal():
        _refuse(name, dtype)
    if series.null_count():
        missing = series.is_null().to_numpy()
        return series.fill_null(0).to_numpy(), missing
    parts = _chunk_arrays(series.get_chunks()) if series.n_chunks() > 1 else None
    return (parts, None) if parts is not None else (series.to_numpy(), None)


# ---------------------------------------------------------------------------------------------
# Sort keys: int64 (datetimes with NaT as the smallest int64, which sorts last) or float64.


def _joined(order):
    """Sort keys as one array: those of `_order(..., chunks=True)` given as chunks, joined."""
    return np.concatenate(order) if isinstance(order, list) else order


def _order(library, series, chunks=False):
    """(keys, whether the smallest int64 stands for a missing key). With `chunks` (the sorted-ids
    path, whose `sort_aside` reads them where they lie) the keys of an Arrow column of several
    chunks (or of a polars or pyarrow-backed pandas series) may be the list of its chunks'
    arrays; else one array."""
    if library == "arrow":
        found = _arrow.order(series, chunks)
        if found is not None:
            return found
        other, converted = _arrow.library_series(series)
        if converted is not None:
            return _order(other, converted)
        ranks = _arrow.dense_ranks(series)
        missing = series.missing if series.missing is not None else np.zeros(len(ranks), bool)
        return np.where(missing, _INT64_MIN, ranks), True
    if library == "pandas":
        import pandas as pd

        dtype = series.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "iu" and (
                dtype.kind == "i" or dtype.itemsize < 8):
            return series.to_numpy().astype(np.int64, copy=False), False
        if isinstance(dtype, np.dtype) and dtype.kind == "f":
            return series.to_numpy().astype(np.float64, copy=False), False
        if hasattr(series.array, "asi8"):  # datetimes (naive or with a zone), timedeltas
            return series.array.asi8, True
        if isinstance(dtype, pd.ArrowDtype):
            found = _pandas_arrow_keys(series, chunks)
            if found is not None:
                return found
            if dtype.numpy_dtype == np.float16:  # which pyarrow cannot sort: as float64 keys
                return series.to_numpy(dtype=np.float64, na_value=np.nan), False
        try:
            codes, _ = pd.factorize(series, sort=True)  # -1 for missing
        except TypeError:
            raise TypeError(f"sort column {series.name!r} holds values that do not order "
                            f"(dtype {dtype})") from None
        return np.where(codes < 0, _INT64_MIN, codes).astype(np.int64), True
    import polars as pl

    dtype = series.dtype
    if dtype.is_float():
        keys = series.cast(pl.Float64).fill_null(np.nan)
        return _polars_keys(keys, chunks), False
    if dtype.is_integer() and dtype != pl.UInt64 or dtype.is_temporal():
        physical = series.to_physical().cast(pl.Int64)
        if physical.null_count():  # polars reads every row to fill none (0.2 ms for 5*10^6)
            physical = physical.fill_null(_INT64_MIN)
        return _polars_keys(physical, chunks), True
    ranks = series.rank("dense").cast(pl.Int64)
    return ranks.fill_null(_INT64_MIN).to_numpy(), True


def _pandas_arrow_keys(series, chunks):
    """Sort keys of a pyarrow-backed pandas series of 64-bit numbers or times (int64, float64,
    timestamps, durations, date64, time64) without missing ones, from its own Arrow chunks: with
    `chunks`, the list of their arrays as they lie, else joined; None for other series (which
    pandas' factorize ranks)."""
    import pyarrow as pa

    chunked = series.array.__arrow_array__()
    kind = chunked.type
    floating = pa.types.is_float64(kind)
    wide = floating or pa.types.is_int64(kind) or (
        pa.types.is_temporal(kind) and kind.bit_width == 64)
    if chunked.null_count or not wide:
        return None
    dtype = np.float64 if floating else np.int64
    # Each chunk's 64-bit numbers over its own buffer (from its offset), not copied.
    arrays = [np.frombuffer(chunk.buffers()[1], dtype, len(chunk), 8 * chunk.offset)
              for chunk in chunked.chunks if len(chunk)]
    nat_last = not floating and pa.types.is_temporal(kind)
    if len(arrays) < 2:  # one chunk read in place (or none)
        return (arrays[0] if arrays else np.empty(0, dtype)), nat_last
    return (arrays if chunks else np.concatenate(arrays)), nat_last


def _polars_keys(keys, chunks):
    """The numbers of a polars series of sort keys (Float64 or Int64, none missing): with
    `chunks`, of several chunks, the list of its chunks' arrays as they lie; else one array
    (polars joins the chunks to give it)."""
    parts = _chunk_arrays(keys.get_chunks()) if chunks and keys.n_chunks() > 1 else None
    return parts if parts is not None else keys.to_numpy()


def _take(library, series, rows):
    if library == "arrow":
        return _arrow.take(series, rows)
    if library == "pandas":
        import pandas as pd

        if isinstance(series.dtype, pd.ArrowDtype):
            # From the Arrow chunks themselves: pandas would join all of them first (a copy of
            # the whole column, strings and all) to take a few rows.
            taken = _arrow.take_array(series.array.__arrow_array__(), rows)
            return pd.Series(pd.arrays.ArrowExtensionArray(taken), name=series.name)
        return series.iloc[rows].reset_index(drop=True)
    return series.gather(rows)

