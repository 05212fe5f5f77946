"""Fuzzing the argument: whatever a caller passes, extract_features raises TypeError, PanicError or
UnicodeError, or returns exactly what the feature model computes; it never crashes, hangs or
raises anything else.

Drawn arguments: nested lists, tuples, dicts, str, bytes, ints and None; arrays of many dtypes,
shapes, orders and byte orders, 0-d and empty, views and unaligned ones; subclasses of dict, str,
list and ndarray whose methods raise, lie or mutate; sequences whose __len__ and iterators raise
or lie, and ones that change arrays they have already yielded; keywords and wrong arity.

The normal run draws a modest number of calls; `make fuzz` sets MOVRA_FUZZ_EXAMPLES to draw many
more and prints how many ran and how long they took.
"""

import os
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import feature_model as model
import movra
from conftest import same_float

EXAMPLES = int(os.environ.get("MOVRA_FUZZ_EXAMPLES", "150"))


class Hostile(TypeError):
    """What the drawn objects' own methods raise; a TypeError, so the call may pass it on."""


# ---------------------------------------------------------------------------------------------
# Leaves and junk


# Names with no UTF-8 form (a lone surrogate) one time in twenty.
names = st.tuples(st.text(max_size=6), st.integers(0, 19)).map(
    lambda drawn: drawn[0] + "\udcff" if drawn[1] == 0 else drawn[0])


class LyingStr(str):
    """A str whose Python-level methods lie or raise; the dict still stores it as a key."""

    def __hash__(self):
        return id(self)  # two equal texts become two keys

    def __eq__(self, other):
        raise Hostile("eq")

    def __str__(self):
        raise Hostile("str")

    def __repr__(self):  # for Hypothesis's report of a failing call
        return f"LyingStr({str.__repr__(self)})"


class RaisingDict(dict):
    """Overrides every way to read a dict from Python; the module reads its storage."""

    def __iter__(self):
        raise Hostile("iter")

    def __len__(self):
        raise Hostile("len")

    def items(self):
        raise Hostile("items")

    def keys(self):
        raise Hostile("keys")

    def __getitem__(self, key):
        raise Hostile("getitem")

    def __repr__(self):
        return f"RaisingDict({dict.__repr__(self)})"


class SubArray(np.ndarray):
    def __array_finalize__(self, obj):
        self.info = "sub"

    def __len__(self):
        raise Hostile("len")

    def __repr__(self):
        return f"SubArray({np.asarray(self)!r})"


dtypes = st.one_of(
    hnp.scalar_dtypes(),
    hnp.floating_dtypes(endianness="?"),
    hnp.integer_dtypes(endianness="?"),
    hnp.complex_number_dtypes(endianness="?"),
    st.just(np.dtype("f8,f8")),
    st.just(np.dtype(object)),
    st.just(np.dtype("U2")),
)
shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)


def any_array():
    return hnp.arrays(dtypes, shapes)


series_values = st.lists(
    st.floats(allow_nan=False) | st.floats(-1e6, 1e6) | st.sampled_from([0.0, -0.0, np.inf]),
    max_size=40,
)


# Every strategy is made once, here: making them inside a draw costs more than the call tested.
small = st.integers(0, 9)
layouts = st.sampled_from(
    ["plain"] * 20 + ["readonly", "big-endian", "strided", "reversed", "column", "fortran-row",
                      "unaligned", "subclass", "scalar", "zero-d", "two-d", "float32"])


@st.composite
def float64_series(draw):
    """Mostly arrays the module accepts, read in every way NumPy can lay them out."""
    values = draw(series_values)
    if draw(small) == 0:
        values.insert(draw(small) % (len(values) + 1), float("nan"))
    base = np.array(values, dtype=np.float64)
    layout = draw(layouts)
    if layout == "readonly":
        base.flags.writeable = False
    elif layout == "big-endian":
        base = base.astype(">f8")
    elif layout == "strided":
        base = base[::2]
    elif layout == "reversed":
        base = base[::-1]
    elif layout == "column":
        base = np.asfortranarray(np.stack([base, base], axis=1))[:, 0]
    elif layout == "fortran-row":
        base = np.asfortranarray(np.stack([base, base]))[0]
    elif layout == "unaligned":
        raw = np.zeros(base.nbytes + 1, dtype=np.uint8)
        raw[1:] = base.view(np.uint8)
        base = raw[1:].view(np.float64)
    elif layout == "subclass":
        base = base.view(SubArray)
    elif layout == "scalar":
        return np.float64(values[0] if values else 1.0)
    elif layout == "zero-d":
        base = np.array(values[0] if values else 1.0)
    elif layout == "two-d":
        base = base.reshape(1, -1)
    elif layout == "float32":
        with np.errstate(over="ignore"):
            base = base.astype(np.float32)
    return base


junk = st.recursive(
    st.none() | st.integers() | st.floats() | names | st.binary(max_size=4) | any_array(),
    lambda inner: (
        st.lists(inner, max_size=3) | st.tuples(inner) | st.dictionaries(names, inner, max_size=3)
    ),
    max_leaves=6,
)

# Weighted towards what the module accepts, so that many calls get as far as computing.
keys = st.one_of(
    [names] * 6 + [names.map(LyingStr), st.integers(), st.none(), st.binary(max_size=2)]
)
values = st.one_of([float64_series()] * 4 + [junk])


item_entries = st.lists(st.tuples(keys, values), max_size=4)


@st.composite
def items(draw):
    entries = draw(item_entries)
    item = {}
    for key, value in entries:
        try:
            item[key] = value
        except TypeError:  # an unhashable key
            pass
    return RaisingDict(item) if draw(small) == 0 else item


# ---------------------------------------------------------------------------------------------
# Sequences that lie, raise or mutate


def mutations():
    """Changes a hostile sequence makes to arrays it already yielded. Each may fail (a dtype that
    does not fit the buffer); a failed change is simply not made."""
    return st.sampled_from([
        lambda a: setattr(a, "dtype", np.float32),
        lambda a: setattr(a, "dtype", np.int8),
        lambda a: setattr(a, "dtype", np.complex128),
        lambda a: setattr(a, "dtype", np.dtype(">f8")),
        lambda a: setattr(a, "shape", ()),
        lambda a: setattr(a, "shape", (1, -1)),
        lambda a: setattr(a, "shape", (-1, 1)),
        lambda a: setattr(a, "shape", (-1,)),
        lambda a: a.resize(max(a.size * 3, 1), refcheck=False),
        lambda a: a.resize(a.size // 2, refcheck=False),
        lambda a: a.fill(np.nan),
        lambda a: setattr(a.flags, "writeable", False),
    ])


lengths = st.one_of(
    st.integers(0, 10),
    st.sampled_from([2**31, 2**40, 2**62, 2**63 - 1, 2**63, 2**70, -1]),
    st.just("raise"),
    st.just("not an int"),
)


class HostileSequence:
    """A sequence by the old protocol (__len__ and __getitem__) or with its own __iter__, whose
    length may lie or raise, whose iteration may stop with an error, and which may change its own
    arrays, after yielding them, before yielding the next item."""

    def __init__(self, items, length, fail_at, mutations):
        self.items, self.length, self.fail_at, self.mutations = items, length, fail_at, mutations
        self.yielded = []

    def __repr__(self):
        return (f"{type(self).__name__}(items={self.items!r}, length={self.length!r}, "
                f"fail_at={self.fail_at!r}, mutations={self.mutations!r})")

    def __len__(self):
        if self.length == "raise":
            raise Hostile("len")
        return self.length

    def _mutate(self, step):
        for array, change in self.mutations.get(step, []):
            try:
                change(array)
            except (ValueError, TypeError, AttributeError):
                pass

    def __getitem__(self, index):
        if not isinstance(index, int):
            raise Hostile("index type")
        self._mutate(index)
        if index == self.fail_at:
            raise Hostile("getitem")
        if index >= len(self.items):
            raise IndexError(index)
        self.yielded.append(self.items[index])
        return self.items[index]


class HostileIterSequence(HostileSequence):
    """The same with an iterator of its own, which the module uses instead of __getitem__."""

    def __iter__(self):
        for index in range(len(self.items) + 1):
            self._mutate(index)
            if index == self.fail_at:
                raise Hostile("next")
            if index < len(self.items):
                self.yielded.append(self.items[index])
                yield self.items[index]


class HostileList(list):
    """An exact list in storage, whose Python methods lie or raise."""

    def __len__(self):
        return 2**40

    def __iter__(self):
        self.yielded = list.copy(self)
        return list.__iter__(self)

    def __getitem__(self, index):
        raise Hostile("getitem")

    def __repr__(self):
        return f"HostileList({list.__repr__(self)})"


class Own:
    """Stands for the hostile sequence's own array number `index` (modulo their count)."""

    def __init__(self, index):
        self.index = index


own_or_value = st.integers(0, 2).map(Own) | values
hostile_entries = st.lists(st.lists(st.tuples(names, own_or_value), max_size=3), max_size=4)
own_values = st.lists(series_values, min_size=1, max_size=3)
hostile_kinds = st.sampled_from([HostileSequence, HostileIterSequence])
mutation_steps = st.lists(st.tuples(small, st.integers(0, 2), mutations()), max_size=3)
fail_points = st.none() | small


@st.composite
def hostile_sequences(draw):
    # Arrays of its own, which no other array views: resizing one frees only its own buffer.
    own_arrays = [np.array(numbers, dtype=np.float64) for numbers in draw(own_values)]

    def resolve(value):
        return own_arrays[value.index % len(own_arrays)] if isinstance(value, Own) else value

    batch = [{name: resolve(value) for name, value in entry} for entry in draw(hostile_entries)]
    steps = len(batch) + 1
    mutations = {}
    for step, index, change in draw(mutation_steps):
        array = own_arrays[index % len(own_arrays)]
        mutations.setdefault(step % (steps + 1), []).append((array, change))
    fail_at = draw(fail_points)
    return draw(hostile_kinds)(batch, draw(lengths), fail_at, mutations)


batches = st.lists(items(), max_size=4)
# Batches with nothing wrong in their keys, mostly accepted values, a few NaNs and empty series.
clean_batches = st.lists(st.dictionaries(names, float64_series(), max_size=4), max_size=4)
data = st.one_of(
    clean_batches,
    clean_batches,
    clean_batches,
    batches,
    batches,
    batches.map(tuple),
    batches.map(HostileList),
    hostile_sequences(),
    hostile_sequences(),
    junk,
    st.binary(max_size=3),
    names,
    st.builds(range, st.integers(0, 3), st.sampled_from([3, 2**40, 10**18])),
)


other_keywords = names.filter(lambda name: name != "data")
call_forms = st.sampled_from(
    ["positional"] * 16 + ["keyword"] * 4
    + ["none", "two", "both", "other-keyword", "extra-keyword"]
)


@st.composite
def calls(draw):
    """The positional arguments and keywords of one call, mostly well-formed."""
    argument = draw(data)
    other = draw(other_keywords)
    forms = {
        "positional": ((argument,), {}),
        "keyword": ((), {"data": argument}),
        "none": ((), {}),
        "two": ((argument, argument), {}),
        "both": ((argument,), {"data": argument}),
        "other-keyword": ((), {other: argument}),
        "extra-keyword": ((argument,), {other: argument}),
    }
    return forms[draw(call_forms)]


# ---------------------------------------------------------------------------------------------
# What a result must be


def yielded_items(argument):
    if isinstance(argument, (HostileSequence, HostileList)):
        return argument.yielded
    return list(argument)


def expected_result(argument):
    """The model's result for the items the call read, as they are now: every change the drawn
    objects made happened while the call read them, before any number was."""
    result = []
    for item in yielded_items(argument):
        assert isinstance(item, dict)
        features = {}
        # Two keys with the same text (str subclasses with hashes of their own): the later wins.
        arrays = {}
        for key, value in dict.items(item):
            assert isinstance(key, str)
            arrays[str.__str__(key)] = value
        for name, value in arrays.items():
            assert isinstance(value, np.ndarray) and value.ndim == 1
            assert value.dtype == np.float64 and value.dtype.isnative
            assert value.flags.c_contiguous or value.flags.f_contiguous
            series = np.asarray(value).tolist()
            assert not model.median_fails(series), "a failing median gave a result"
            computed = {name: feature(series) for name, feature in model.FEATURES.items()}
            computed["length"] = float(len(series))
            features[name] = computed
        result.append(features)
    return result


def assert_same_result(actual, expected):
    assert type(actual) is list and len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert type(got) is dict and got.keys() == want.keys()
        for name in want:
            assert got[name].keys() == want[name].keys()
            for feature, value in want[name].items():
                got_value = got[name][feature]
                assert same_float(got_value, value), (name, feature, got_value, value)


# ---------------------------------------------------------------------------------------------

calls_made = [0]


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[
        HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much
    ],
)
@given(calls())
def check_one_call(call):
    args, kwargs = call
    calls_made[0] += 1
    try:
        result = movra.extract_features(*args, **kwargs)
    except (TypeError, UnicodeError):
        return
    except Exception as error:
        pytest.fail(f"{type(error).__name__}: {error}")
    except BaseException as error:
        if type(error).__name__ != "PanicError":
            raise
        return
    assert len(args) + len(kwargs) == 1
    argument = args[0] if args else kwargs["data"]
    assert_same_result(result, expected_result(argument))


# Newer NumPy warns that setting an array's dtype or shape is deprecated; the mutations do it.
@pytest.mark.filterwarnings("ignore:Setting the:DeprecationWarning")
def test_drawn_arguments_raise_only_the_documented_errors_or_match_the_model():
    start = time.monotonic()
    check_one_call()
    print(f"\nfuzz: {calls_made[0]} calls in {time.monotonic() - start:.1f} s")
