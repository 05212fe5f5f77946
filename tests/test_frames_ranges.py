"""movra_frames.extract_ranges and _native.extract_ranges: the features of ranges of one buffer
that may overlap and come in any order, each bit for bit what extract_buffer gives for its slice
alone."""

import math

import numpy as np
import pytest

from movra_frames import FEATURES, _native, extract_buffer, extract_ranges
from test_frames_native import SPECIALS, bits_equal

MEDIAN = FEATURES.index("median")
NOT_MEDIAN = [i for i in range(len(FEATURES)) if i != MEDIAN]


def slice_rows(values, starts, ends, skipna, features=None):
    """Each range copied out and computed on its own: the rows extract_ranges must give."""
    rows = [extract_buffer(values[a:b].copy(), [0, b - a], skipna=skipna,
                           features=features)[0] for a, b in zip(starts, ends)]
    width = len(FEATURES) if features is None else len(features)
    return np.array(rows, dtype=np.float64).reshape(len(rows), width)


def drawn_values(rng, n, nan_share):
    """Normals whose sums round differently when started elsewhere, with specials and NaNs."""
    xs = rng.normal(scale=10.0 ** rng.integers(-3, 8, size=n))
    picks = rng.random(n) < 0.05
    xs[picks] = rng.choice(SPECIALS, size=int(picks.sum()))
    xs[np.isnan(xs)] = 1.5
    xs[rng.random(n) < nan_share] = math.nan
    return xs


def drawn_ranges(rng, n, count):
    """Overlapping ranges in any order: empty ones, whole-buffer ones, ones at either end."""
    starts = rng.integers(0, n + 1, size=count)
    ends = np.minimum(n, starts + rng.integers(0, 300, size=count))
    starts[:4], ends[:4] = [0, n, 0, n - 1], [n, n, 1, n]
    return starts, ends


@pytest.mark.parametrize("seed, nan_share, skipna", [
    (0, 0.0, False), (1, 0.0, True), (2, 0.1, True), (3, 0.0, True),
])
def test_every_range_equals_its_slice_computed_alone(seed, nan_share, skipna):
    rng = np.random.default_rng(seed)
    values = drawn_values(rng, 5_000, nan_share)
    starts, ends = drawn_ranges(rng, len(values), 9_000)  # more than one block of ranges
    # Without skipna the median of an empty range is refused: leave it out of the table.
    features = None if skipna else [FEATURES[i] for i in NOT_MEDIAN]
    got = extract_ranges(values, starts, ends, skipna=skipna, features=features)
    assert bits_equal(got, slice_rows(values, starts, ends, skipna, features))


def test_ranges_read_no_value_outside_their_bounds():
    """The buffer is a view between NaNs and huge values: a read past either end of a range would
    change its extremes and sums."""
    padded = np.full(1_002, math.nan)
    padded[1:-1] = np.arange(1_000.0)
    padded[0], padded[-1] = 1e300, -1e300
    values = padded[1:-1]
    starts = np.array([0, 999, 10, 0, 500])
    ends = np.array([1, 1000, 10, 1000, 501])
    got = _native.extract_ranges(values, starts, ends, features=NOT_MEDIAN)
    assert bits_equal(got, slice_rows(values, starts, ends, False,
                                      [FEATURES[i] for i in NOT_MEDIAN]))


def test_a_long_range_among_short_ones_and_every_position_dtype():
    rng = np.random.default_rng(7)
    values = drawn_values(rng, 300_000, 0.0)
    starts = np.concatenate([rng.integers(0, 1_000, size=5_000), [0], [299_000]])
    ends = np.concatenate([starts[:5_000] + 17, [300_000], [300_000]])
    want = slice_rows(values, starts, ends, True)
    for dtype in (np.int64, np.uint32, np.uint64, ">i8", np.int32):
        assert bits_equal(_native.extract_ranges(values, starts.astype(dtype),
                                                 ends.astype(dtype), skipna=True), want)
    strided = np.repeat(starts, 2)[::2]
    assert bits_equal(_native.extract_ranges(values, strided, ends, skipna=True), want)


def test_no_range_gives_an_empty_table():
    got = extract_ranges(np.arange(3.0), [], [], features=["mean", "length"])
    assert got.shape == (0, 2) and got.dtype == np.float64


GOOD = np.arange(10.0)
BAD_RANGES = [
    (GOOD, [0, 2], np.array([2, 3]), TypeError,
     "starts must be a NumPy array of integers, not list"),
    (GOOD, np.array([0.0]), np.array([2]), TypeError, "starts must hold integers, not float64"),
    (GOOD, np.array([0]), np.array([True]), TypeError, "ends must hold integers, not bool"),
    (GOOD, np.array([[0]]), np.array([2]), ValueError,
     "starts must be one-dimensional, not 2-dimensional"),
    (GOOD, np.array([0, 1]), np.array([2]), ValueError,
     "starts and ends must have one length, not 2 and 1"),
    (GOOD, np.array([0, -1]), np.array([2, 3]), ValueError,
     "range 1 (starts[1] = -1, ends[1] = 3) starts before values; positions are 0 or more"),
    (GOOD, np.array([0, 0]), np.array([2, -3]), ValueError,
     "range 1 (starts[1] = 0, ends[1] = -3) starts before values; positions are 0 or more"),
    (GOOD, np.array([0, 4, 9]), np.array([2, 11, 10], dtype=np.uint8), ValueError,
     "range 1 (starts[1] = 4, ends[1] = 11) leaves values, whose length is 10"),
    (GOOD, np.array([3]), np.array([2**64 - 1], dtype=np.uint64), ValueError,
     "range 0 (starts[0] = 3, ends[0] = 18446744073709551615) leaves values, whose length is 10"),
    (GOOD, np.array([0, 5]), np.array([2, 4]), ValueError,
     "range 1 (starts[1] = 5, ends[1] = 4) ends before it starts"),
    (GOOD, np.array([11]), np.array([10]), ValueError,
     "range 0 (starts[0] = 11, ends[0] = 10) ends before it starts"),
    (GOOD.astype(np.float32), np.array([0]), np.array([2]), TypeError,
     "values must hold float64, not float32 (convert with values.astype(numpy.float64))"),
]


@pytest.mark.parametrize("values, starts, ends, error, message", BAD_RANGES,
                         ids=[row[-1][:40] for row in BAD_RANGES])
def test_bad_ranges_are_refused_with_their_message(values, starts, ends, error, message):
    with pytest.raises(error) as caught:
        _native.extract_ranges(values, starts, ends)
    assert type(caught.value) is error and str(caught.value) == message


def test_the_first_bad_range_of_many_is_named():
    n = 200_000
    starts, ends = np.arange(n), np.arange(n) + 1
    ends[150_001], starts[70_000] = n + 5, 70_002
    with pytest.raises(ValueError, match=r"^range 70000 \(starts\[70000\] = 70002, "):
        _native.extract_ranges(np.zeros(n), starts, ends)


def test_the_median_failure_names_the_range():
    values = np.array([1.0, math.nan, 2.0, 3.0])
    with pytest.raises(ValueError) as caught:
        extract_ranges(values, [2, 0], [4, 3], skipna=False)
    assert str(caught.value) == ("cannot take the median of range 1 (values[0:3]): it holds a NaN "
                                 "among its 3 values (skipna=True leaves missing values out)")
    with pytest.raises(ValueError, match=r"^cannot take the median of range 0 \(values\[1:1\]\): "
                                         r"it is empty$"):
        extract_ranges(values, [1], [1], skipna=False)


@pytest.mark.parametrize("size, step", [(2, 1), (9, 1), (16, 2), (64, 1), (200, 3), (50, 7)])
def test_sliding_ranges_equal_their_slices(size, step):
    """Windows that slide (the median kept from a sorted window) over values full of ties, signed
    zeros and infinities, with a NaN here and there that interrupts the sliding."""
    rng = np.random.default_rng(size * 10 + step)
    values = rng.choice([-0.0, 0.0, 1.0, -1.0, 2.5, math.inf, -math.inf, 1e300, -3.0],
                        size=3_000)
    mixed = rng.random(3_000) < 0.3
    values[mixed] = rng.normal(size=int(mixed.sum()))
    values[[500, 1700]] = math.nan
    starts = np.arange(0, len(values) - size + 1, step)
    ends = starts + size
    for skipna in (True, False):
        features = None if skipna else [FEATURES[i] for i in NOT_MEDIAN]
        got = extract_ranges(values, starts, ends, skipna=skipna, features=features)
        assert bits_equal(got, slice_rows(values, starts, ends, skipna, features))
    clean = np.where(np.isnan(values), 0.0, values)
    got = extract_ranges(clean, starts, ends, skipna=False, features=["median", "mean"])
    assert bits_equal(got, slice_rows(clean, starts, ends, False, ["median", "mean"]))
