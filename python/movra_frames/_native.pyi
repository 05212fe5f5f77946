# The compiled part of movra_frames: features of series held in one flat buffer, and the grouping
# of a frame's rows into such a buffer. Built from movra's native core, in the same distribution;
# it shares movra's pool of MOVRA_NUM_THREADS threads and does not import movra.
from collections.abc import Callable, Sequence

import numpy as np
import numpy.typing as npt

# The features of values[offsets[i]:offsets[i + 1]] for every i, one row each, in the order of
# `features` (indices into movra_frames.FEATURES; None: all ten in order). `values` is a
# one-dimensional contiguous float64 array; `offsets` a one-dimensional integer array (any
# integer dtype), non-decreasing, from 0 or more to at most len(values). With `skipna` the NaNs
# of each series are left out (a series of nothing else has length 0 and NaN for the rest);
# without it, a series the median cannot take (empty, or a NaN among two or more values) raises
# ValueError naming it: `describe(i)` names series i where given, else its index and bounds.
# The GIL (where there is one) is released while the pool computes.
def extract(
    values: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.integer],
    *,
    features: Sequence[int] | None = None,
    skipna: bool = False,
    describe: Callable[[int], str] | None = None,
) -> npt.NDArray[np.float64]: ...

# Rows grouped by dense codes 0..groups-1 (`codes` any integer array, every code below
# `groups`): a stable counting sort of the rows by code, in parallel, scattering `values`
# (float64, float32, float16, integers; see group_values) straight into the grouped buffer.
# With `order_by` (int64 or float64, one per row) each group's rows are put in its order, stable
# for ties, NaN last. `missing` (bool, one per row) marks rows to treat as missing values; with
# `skipna` missing values (and NaN) are left out. Returns (grouped values, offsets of the groups
# (groups + 1 of them, int64), first row of every group in the frame (int64)).
def group_codes(
    codes: npt.NDArray[np.integer],
    groups: int,
    values: npt.NDArray[np.generic],
    *,
    order_by: npt.NDArray[np.generic] | None = None,
    missing: npt.NDArray[np.bool_] | None = None,
    skipna: bool = False,
    value_name: str = "value",
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...

# The starts of the runs of equal codes (ids whose rows are adjacent), with len(codes) at the
# end; None when some code appears in more than one run.
def runs(codes: npt.NDArray[np.integer]) -> npt.NDArray[np.int64] | None: ...
