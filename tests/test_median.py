"""The median through extract_features, against the model that sorts a copy stably."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import feature_model as model
import movra
from conftest import EMPTY_MESSAGE, NAN_MESSAGE, same_float

INF = math.inf
NAN = math.nan


def median_of(series) -> float:
    return movra.extract_features([{"s": np.array(series, dtype=np.float64)}])[0]["s"]["median"]


def failure_of(series) -> str:
    try:
        median_of(series)
    except Exception:
        raise
    except BaseException as error:
        return str(error)
    pytest.fail("the median did not fail")


@pytest.mark.parametrize(
    "series, expected",
    [
        ([3.0, 1.0, 2.0], 2.0),
        ([4.0, 1.0, 3.0, 2.0], 2.5),
        ([2.0, 2.0, 2.0, 2.0], 2.0),
        ([7.5], 7.5),
        ([NAN], NAN),
        ([INF], INF),
        ([-0.0], -0.0),
        ([0.0, -0.0, 5.0], -0.0),
        ([-0.0, 0.0, 5.0], 0.0),
        ([-0.0, 0.0], 0.0),
        ([0.0, -0.0], 0.0),
        ([-0.0, -0.0], -0.0),
        ([1.0e308, 1.5e308], INF),
        ([-1.0e308, -1.5e308], -INF),
        ([-INF, INF], NAN),
        ([-INF, 1.0, INF], 1.0),
        ([INF, INF], INF),
        (list(np.random.default_rng(1).permutation(np.arange(1.0, 26.0))), 13.0),
        (list(np.random.default_rng(2).permutation(np.arange(1.0, 27.0))), 13.5),
    ],
)
def test_median_table(series, expected):
    array = np.array(series, dtype=np.float64)
    before = array.copy()
    assert same_float(median_of(array), expected)
    assert array.tobytes() == before.tobytes()


@pytest.mark.parametrize(
    "series, message",
    [
        ([], EMPTY_MESSAGE),
        ([1.0, NAN], NAN_MESSAGE),
        ([NAN, 1.0], NAN_MESSAGE),
        ([NAN, NAN], NAN_MESSAGE),
        *[([float(v) for v in range(1, 26)][:i] + [NAN] + [float(v) for v in range(1, 25)][i:], NAN_MESSAGE)
          for i in (0, 12, 24)],
    ],
)
def test_median_failures(series, message):
    array = np.array(series, dtype=np.float64)
    before = array.tobytes()
    assert failure_of(array) == message
    assert array.tobytes() == before


# Few distinct values, so zeros of both signs and duplicates often meet in the middle; plus any
# float that is not NaN, subnormals and infinities included.
values = st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, INF, -INF, 5e-324]), st.floats(allow_nan=False))


@settings(max_examples=400, deadline=None)
@given(st.lists(values, min_size=1, max_size=300))
def test_median_equals_stable_sort(series):
    expected = model.median(series)
    got = median_of(series)
    assert same_float(got, expected), (series, got, expected)


def long_series():
    rng = np.random.default_rng(11)
    normal = rng.normal(size=50_001)
    yield "normal", normal
    yield "sorted even", np.sort(normal)[:-1]
    yield "reversed", np.sort(normal)[::-1].copy()
    yield "few values", rng.integers(-2, 3, size=20_000).astype(np.float64)
    zeros = np.where(rng.random(9_999) < 0.5, -0.0, 0.0)
    zeros[:4000] = -1.0
    yield "zeros in the middle", rng.permutation(zeros)
    yield "heavy tails", rng.standard_cauchy(30_000) * 1e300


@pytest.mark.parametrize("shape, series", list(long_series()), ids=lambda v: v if isinstance(v, str) else "")
def test_long_series_median_equals_stable_sort(shape, series):
    assert same_float(median_of(series), model.median(series.tolist())), shape
