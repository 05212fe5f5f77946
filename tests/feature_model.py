"""A deliberately naive model of movra's features, the oracle the tests compare against.

Python floats are IEEE-754 doubles, and each arithmetic operation on two of them rounds once
(to nearest, ties to even), so the plain loops below carry out the features' arithmetic operation
by operation. Sums use an explicit loop: the built-in sum() compensates float rounding and would
not give the sequential result. NaNs are classified from their bit patterns, since no float
operation tells a signalling NaN from a quiet one.
"""

import math

from conftest import float_bits, from_bits

INF = math.inf
QUIET_NAN = from_bits(0x7FF8000000000000)

_SIGN_BIT = 1 << 63
_EXPONENT_BITS = 0x7FF0000000000000
_QUIET_BIT = 1 << 51


def is_nan(x: float) -> bool:
    return float_bits(x) & ~_SIGN_BIT > _EXPONENT_BITS


def is_signalling_nan(x: float) -> bool:
    """Exponent all ones, mantissa not zero, quiet bit clear."""
    return is_nan(x) and not float_bits(x) & _QUIET_BIT


def ieee_abs(x: float) -> float:
    """x with its sign bit cleared, without arithmetic: a signalling NaN stays signalling."""
    return from_bits(float_bits(x) & ~_SIGN_BIT)


def divide(a: float, b: float) -> float:
    """IEEE division; Python raises ZeroDivisionError where IEEE gives NaN or an infinity."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return QUIET_NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def sequential_sum(terms) -> float:
    """Start from -0.0 and add the terms one at a time, in order."""
    acc = -0.0
    for term in terms:
        acc = acc + term
    return acc


# --- moments ------------------------------------------------------------------------------------


def sum_values(xs: list[float]) -> float:
    return sequential_sum(xs)


def mean(xs: list[float]) -> float:
    return divide(sum_values(xs), float(len(xs)))


def variance(xs: list[float]) -> float:
    if not xs:
        return QUIET_NAN
    m = mean(xs)
    q = sequential_sum((x - m) * (x - m) for x in xs)
    return divide(q, float(len(xs)))


def standard_deviation(xs: list[float]) -> float:
    return math.sqrt(variance(xs))


def root_mean_square(xs: list[float]) -> float:
    r = sequential_sum(x * x for x in xs)
    return math.sqrt(divide(r, float(len(xs))))


# --- extremes -----------------------------------------------------------------------------------


def _with_nan_operand(a: float, b: float) -> float | None:
    """The NaN steps that maxNum and minNum share; None when neither operand is a NaN."""
    if is_signalling_nan(a) or is_signalling_nan(b):
        return QUIET_NAN
    if is_nan(a) and not is_nan(b):
        return b
    if is_nan(b) and not is_nan(a):
        return a
    if is_nan(a) and is_nan(b):
        return QUIET_NAN
    return None


def _opposite_zeros(a: float, b: float) -> bool:
    return a == 0.0 and b == 0.0 and float_bits(a) != float_bits(b)


def max_num(a: float, b: float) -> float:
    nan_result = _with_nan_operand(a, b)
    if nan_result is not None:
        return nan_result
    if _opposite_zeros(a, b):
        return 0.0
    return a if a > b else b


def min_num(a: float, b: float) -> float:
    nan_result = _with_nan_operand(a, b)
    if nan_result is not None:
        return nan_result
    if _opposite_zeros(a, b):
        return -0.0
    return a if a < b else b


def _fold(xs: list[float], start: float, step, read=lambda x: x) -> float:
    """acc <- step(acc, read(x)) for each element x, in series order, from `start`."""
    acc = start
    for x in xs:
        acc = step(acc, read(x))
    return acc


def maximum(xs: list[float]) -> float:
    return _fold(xs, -INF, max_num)


def minimum(xs: list[float]) -> float:
    return _fold(xs, INF, min_num)


def absolute_maximum(xs: list[float]) -> float:
    return _fold(xs, -INF, max_num, ieee_abs)


def median_fails(xs: list[float]) -> bool:
    """The median has no value for an empty series, nor for a NaN among two or more values (no
    ordering puts a NaN anywhere); the whole call then fails."""
    return not xs or (len(xs) >= 2 and any(is_nan(x) for x in xs))


def median(xs: list[float]) -> float:
    """A stable sort of a copy, then the middle value or the halved sum of the two middle ones.
    Python's sort is stable and orders by <, so equal zeros keep their input order."""
    assert not median_fails(xs), "no median for this series"
    ordered = sorted(xs)
    m = len(ordered) // 2
    return ordered[m] if len(ordered) % 2 else (ordered[m - 1] + ordered[m]) * 0.5


# The features the model covers, by the name movra gives each in its result.
FEATURES = {
    "sum_values": sum_values,
    "mean": mean,
    "variance": variance,
    "standard_deviation": standard_deviation,
    "root_mean_square": root_mean_square,
    "maximum": maximum,
    "minimum": minimum,
    "absolute_maximum": absolute_maximum,
    "median": median,
}
