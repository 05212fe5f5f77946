"""The moment and extreme-value features through movra.extract_features, bit for bit against the
model in feature_model.py."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import feature_model as model
import movra
from conftest import float_bits, from_bits, same_float

SNAN = from_bits(0x7FF4000000000000)
NEG_SNAN = from_bits(0xFFF0000000000001)
NAN = model.QUIET_NAN
NEG_NAN = from_bits(0xFFF8000000000000)
INF = math.inf
MIN_SUBNORMAL = 5e-324
PADDING = 16


def as_padded_array(series: list[float]) -> np.ndarray:
    """The series, bit for bit, as a view into the middle of a buffer of signalling NaNs, which
    would change the result of a feature that read past either end."""
    buffer = np.full(len(series) + 2 * PADDING, float_bits(SNAN), dtype=np.uint64)
    buffer[PADDING : PADDING + len(series)] = [float_bits(x) for x in series]
    return buffer.view(np.float64)[PADDING : PADDING + len(series)]


def describe(x: float) -> str:
    return f"{x!r} ({float_bits(x):#018x})"


def expect_features(series: list[float], pinned: dict[str, float] | None = None) -> None:
    """Checks every modelled feature of `series` as movra computes it against the model, after
    checking the model against the values in `pinned`. Where the median fails, the whole call must
    raise PanicError, and only the model of the other features is checked."""
    fails = model.median_fails(series)
    expected = {name: feature(series) for name, feature in model.FEATURES.items()
                if not (fails and name == "median")}
    for name, value in (pinned or {}).items():
        assert same_float(expected[name], value), f"model {name}: {describe(expected[name])}"
    array = as_padded_array(series)
    if fails:
        with pytest.raises(BaseException) as caught:
            movra.extract_features([{"s": array}])
        assert type(caught.value).__name__ == "PanicError", repr(caught.value)
        return
    [result] = movra.extract_features([{"s": array}])
    got = result["s"]
    for name, value in expected.items():
        assert name in got, f"no {name} in {sorted(got)}"
        assert same_float(got[name], value), f"{name}: {describe(got[name])} vs {describe(value)}"


# --- values that tell the arithmetic apart ------------------------------------------------------

# [5.6, 0.4] and [3.5, 5.2] are where a fused multiply-add shows: contracted, the variance's second
# pass gives 6.759999999999999 and the sum of squares a root mean square of 4.432268042436061.
# Against the built module these rows are the test that fails if the feature code was compiled
# with contraction on a target with FMA instructions. (Built so with GCC 12 for x86-64, the
# root-mean-square row fails; for two elements GCC squares the deviations in vector lanes, unfused,
# so the variance row passes, and the model comparison of the other rows and of the drawn series
# catches the fused variance instead.)
CASES = [
    (
        [1.0, 2.0, 3.0, 4.0],
        {"sum_values": 10.0, "mean": 2.5, "variance": 1.25, "standard_deviation": 1.118033988749895,
         "root_mean_square": 2.7386127875258306, "maximum": 4.0, "minimum": 1.0,
         "absolute_maximum": 4.0},
    ),
    (
        [],
        {"sum_values": -0.0, "mean": NAN, "variance": NAN, "standard_deviation": NAN,
         "root_mean_square": NAN, "maximum": -INF, "minimum": INF, "absolute_maximum": -INF},
    ),
    (
        [5.0],
        {"sum_values": 5.0, "mean": 5.0, "variance": 0.0, "standard_deviation": 0.0,
         "root_mean_square": 5.0},
    ),
    (
        [-0.0],
        {"sum_values": -0.0, "mean": -0.0, "variance": 0.0, "standard_deviation": 0.0,
         "root_mean_square": 0.0, "maximum": -0.0, "minimum": -0.0, "absolute_maximum": 0.0},
    ),
    (
        [-0.0, 0.0],
        {"sum_values": 0.0, "mean": 0.0, "variance": 0.0, "standard_deviation": 0.0,
         "root_mean_square": 0.0, "maximum": 0.0, "minimum": -0.0, "absolute_maximum": 0.0},
    ),
    ([0.0, -0.0], {"maximum": 0.0, "minimum": -0.0, "absolute_maximum": 0.0}),
    (
        [-3.0, 2.0],
        {"sum_values": -1.0, "mean": -0.5, "variance": 6.25, "standard_deviation": 2.5,
         "root_mean_square": 2.5495097567963922, "maximum": 2.0, "minimum": -3.0,
         "absolute_maximum": 3.0},
    ),
    (
        [0.1, 0.2, 0.3],
        {"sum_values": 0.6000000000000001, "mean": 0.20000000000000004,
         "variance": 0.006666666666666665, "standard_deviation": 0.0816496580927726,
         "root_mean_square": 0.21602468994692867},
    ),
    ([NAN], {"maximum": -INF, "minimum": INF, "absolute_maximum": -INF}),
    ([NAN, NAN], {"maximum": -INF, "minimum": INF, "absolute_maximum": -INF}),
    (
        [NAN, 1.0],
        {"sum_values": NAN, "mean": NAN, "variance": NAN, "standard_deviation": NAN,
         "root_mean_square": NAN, "maximum": 1.0, "minimum": 1.0, "absolute_maximum": 1.0},
    ),
    (
        [INF, -INF],
        {"sum_values": NAN, "mean": NAN, "variance": NAN, "standard_deviation": NAN,
         "root_mean_square": INF, "maximum": INF, "minimum": -INF, "absolute_maximum": INF},
    ),
    (
        [INF, 1.0],
        {"sum_values": INF, "mean": INF, "variance": NAN, "standard_deviation": NAN,
         "root_mean_square": INF},
    ),
    (
        [1e308, 1e308],
        {"sum_values": INF, "mean": INF, "variance": INF, "standard_deviation": INF,
         "root_mean_square": INF},
    ),
    # The 1.0 is lost in the first addition; an exact or compensated sum keeps it.
    ([1e16, 1.0, -1e16], {"sum_values": 0.0, "mean": 0.0}),
    # Each 1.0 is lost in turn; four partial sums combined at the end give 1.0000000000000006e16.
    ([1e16] + [1.0] * 7, {"sum_values": 1e16}),
    ([5.6, 0.4], {"variance": 6.76, "standard_deviation": 2.6}),
    ([3.5, 5.2], {"root_mean_square": 4.432268042436062}),
    (
        [1.0, 2.0, NAN, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0],
        {"maximum": 9.0, "minimum": 1.0, "absolute_maximum": 9.0},
    ),
    ([-5.0, -0.0, 0.0, -7.0, 3.0], {"maximum": 3.0, "minimum": -7.0, "absolute_maximum": 7.0}),
    (
        [MIN_SUBNORMAL, -MIN_SUBNORMAL],
        {"maximum": MIN_SUBNORMAL, "minimum": -MIN_SUBNORMAL, "absolute_maximum": MIN_SUBNORMAL},
    ),
    # A signalling NaN resets the running extreme to a quiet NaN, which the next element replaces.
    ([3.0, SNAN, 2.0], {"maximum": 2.0, "minimum": 2.0, "absolute_maximum": 2.0}),
    ([3.0, SNAN], {"maximum": NAN, "minimum": NAN, "absolute_maximum": NAN, "sum_values": NAN}),
    ([SNAN], {"maximum": NAN, "minimum": NAN, "absolute_maximum": NAN, "variance": NAN}),
    ([NEG_SNAN], {"absolute_maximum": NAN}),
    ([1.0, NEG_SNAN, -2.0, NEG_NAN], {"maximum": -2.0, "minimum": -2.0, "absolute_maximum": 2.0}),
]


@pytest.mark.parametrize(("series", "pinned"), CASES, ids=[repr(series) for series, _ in CASES])
def test_pinned_values(series, pinned):
    expect_features(series, pinned)


# --- drawn series -------------------------------------------------------------------------------

MAX_FINITE = 1.7976931348623157e308
MIN_NORMAL = 2.2250738585072014e-308


@st.composite
def nans(draw) -> float:
    signalling = draw(st.booleans())
    payload = draw(st.integers(1 if signalling else 0, (1 << 51) - 1))
    quiet_bit = 0 if signalling else 1 << 51
    sign = draw(st.sampled_from([0, 1 << 63]))
    return from_bits(sign | 0x7FF0000000000000 | quiet_bit | payload)


numbers = st.one_of(
    st.floats(-1e6, 1e6),
    st.floats(allow_nan=False),
    st.floats(-MIN_NORMAL, MIN_NORMAL),
    st.floats(1e300, MAX_FINITE) | st.floats(-MAX_FINITE, -1e300),
    st.sampled_from([0.0, -0.0, INF, -INF, MIN_SUBNORMAL, -MIN_SUBNORMAL, MAX_FINITE, -MAX_FINITE]),
)


@st.composite
def long_series_with_few_nans(draw) -> list[float]:
    length = draw(st.integers(0, 300))
    values = draw(st.lists(numbers, min_size=length, max_size=length))
    for _ in range(draw(st.integers(0, 3))):
        values.insert(draw(st.integers(0, len(values))), draw(nans()))
    return values


# Mostly finite values with a few NaNs among them; NaNs of every kind packed together; and
# ordinary values only, whose sums stay finite and round differently under any other order.
series = (
    long_series_with_few_nans()
    | st.lists(numbers | nans(), max_size=40)
    | st.lists(st.floats(-1e6, 1e6), max_size=300)
)


@settings(max_examples=500, deadline=None)
@given(series)
def test_drawn_series_match_the_model(values):
    expect_features(values)


# Series of up to 2,000 values, past the blocks of the passes and the median's short selection:
# ordinary values from a drawn seed, with drawn special values (NaNs of every kind, signed zeros,
# infinities, subnormals, huge values) at drawn positions, or special values only.
SPECIALS = [0.0, -0.0, INF, -INF, MIN_SUBNORMAL, -MIN_SUBNORMAL, MIN_NORMAL, MAX_FINITE,
            -MAX_FINITE, 1e300, -1e300, NAN, NEG_NAN, SNAN, NEG_SNAN]


@st.composite
def series_up_to_2000(draw) -> list[float]:
    length = draw(st.integers(0, 2000))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if draw(st.booleans()):
        values = [SPECIALS[i] for i in rng.integers(0, len(SPECIALS), size=length)]
    else:
        scale = draw(st.sampled_from([1.0, 1e-300, 1e150, 1e308]))
        values = (rng.standard_normal(length) * scale).tolist()
    for _ in range(draw(st.integers(0, 4)) if length else 0):
        values[draw(st.integers(0, length - 1))] = draw(numbers | nans())
    return values


@settings(max_examples=150, deadline=None)
@given(series_up_to_2000())
def test_series_up_to_2000_values_match_the_model(values):
    expect_features(values)

