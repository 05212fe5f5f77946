"""Input and callers that fight back: arrays changed after acceptance, lying lengths, re-entrant
first uses, awkward type names, and the caller's own TypeErrors. Cases that once crashed or hung
the interpreter run in a fresh one."""

import json
import traceback

import numpy as np
import pytest

import movra
from conftest import run_python

# Importing movra turns the GIL on, and the interpreter warns about it; newer NumPy warns that
# setting an array's dtype or shape is deprecated. Nothing else may be written to standard error.
QUIET_IMPORT = """
import warnings
warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
warnings.filterwarnings("ignore", "Setting the", DeprecationWarning)
"""

NOT_AN_ARRAY = "argument 'data': 'ndarray' object cannot be cast as 'ndarray'"

# A sequence of the items `before`, then {"a": array}, then {}: the __getitem__ of the last one
# changes the array, after it was accepted and before its view is made.
CHANGING_SEQUENCE = QUIET_IMPORT + """
import json, numpy as np, movra

class ChangesAfterAccepting:
    def __init__(self, array, change, before=()):
        self.array, self.change, self.before = array, change, list(before)
    def __len__(self):
        return len(self.before) + 2
    def __getitem__(self, index):
        if index < len(self.before):
            return self.before[index]
        if index == len(self.before):
            return {"a": self.array}
        if index == len(self.before) + 1:
            self.change(self.array)
            return {}
        raise IndexError(index)

def outcome(data):
    try:
        return {"result": movra.extract_features(data)}
    except TypeError as error:
        return {"error": str(error)}
"""


def set_attribute(name, value):
    return f"lambda a: setattr(a, {name!r}, {value})"


@pytest.mark.parametrize(
    "array, change, before",
    [
        ("np.ones(2_000_000)", set_attribute("dtype", "np.float32"), "()"),
        ("np.ones(4)", set_attribute("dtype", "np.int8"), "()"),
        ("np.ones(4)", set_attribute("dtype", "np.dtype('>f8')"), "()"),
        ("np.ones(1)", set_attribute("shape", "()"), "()"),
        ("np.ones(8)", set_attribute("shape", "(2, 4)"), "()"),
        ("np.ones(8)", set_attribute("shape", "(8, 1)"), "()"),
        # A shape error is reported before a non-contiguous array, even one earlier in the batch.
        ("np.ones(4)", set_attribute("dtype", "np.float32"), "[{'s': np.ones(8)[::2]}]"),
    ],
    ids=["float32", "int8", "swapped-bytes", "zero-d", "two-d", "column", "before-contiguity"],
)
def test_array_changed_after_acceptance_is_refused(array, change, before):
    result = run_python(
        CHANGING_SEQUENCE
        + f"print(json.dumps(outcome(ChangesAfterAccepting({array}, {change}, {before}))))"
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"error": NOT_AN_ARRAY}
    assert result.stderr == ""


def test_array_resized_after_acceptance_is_read_as_it_is_then():
    # The view is made late, so it sees the new buffer and the new count.
    result = run_python(
        CHANGING_SEQUENCE
        + "change = lambda a: a.resize(3, refcheck=False)\n"
        + "print(json.dumps(outcome(ChangesAfterAccepting(np.arange(1.0, 1001.0), change))))"
    )
    assert result.returncode == 0, result.stderr
    features = json.loads(result.stdout)["result"][0]["a"]
    assert (features["length"], features["sum_values"], features["median"]) == (3.0, 6.0, 2.0)


# Claims a length, yields the given items.
LYING_LENGTHS = QUIET_IMPORT + """
import json, movra

class ListClaiming(list):
    def __init__(self, claimed, items):
        super().__init__(items)
        self.claimed = claimed
    def __len__(self):
        return self.claimed

class SequenceClaiming:
    def __init__(self, claimed, items):
        self.claimed, self.items = claimed, items
    def __len__(self):
        return self.claimed
    def __getitem__(self, index):
        return self.items[index]

try:
    print(json.dumps({"result": movra.extract_features(DATA)}))
except TypeError as error:
    print(json.dumps({"error": str(error)}))
"""

INT_ITEM = "argument 'data': 'int' object cannot be cast as 'dict'"


@pytest.mark.parametrize(
    "data, expected",
    [
        ("range(2**40)", {"error": INT_ITEM}),
        ("range(10**18)", {"error": INT_ITEM}),
        ("ListClaiming(10**12, [])", {"result": []}),
        ("ListClaiming(10**12, [{}, {}])", {"result": [{}, {}]}),
        ("SequenceClaiming(2**40, [])", {"result": []}),
        ("SequenceClaiming(2**62, [{}] * 5000)", {"result": [{}] * 5000}),
        ("SequenceClaiming(0, [{}] * 3)", {"result": [{}] * 3}),
    ],
    ids=["range-2**40", "range-10**18", "list-claims-1e12", "list-claims-1e12-holds-2",
         "claims-2**40-yields-none", "claims-2**62-yields-5000", "claims-0-yields-3"],
)
def test_claimed_length_only_sizes_the_batch(data, expected):
    result = run_python(LYING_LENGTHS.replace("DATA", data))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected
    assert result.stderr == ""


# Python code run by a first-time set-up calls movra again on the same thread: the inner call
# fails at once, the outer call completes, and later calls work.
REENTRANT_FIRST_USE = """
import sys, movra
for name in FORGET:
    sys.modules.pop(name, None)
inner = []

class CallsMovraOnFirstImport:
    active = False
    def find_spec(self, name, path=None, target=None):
        if self.active and not inner:
            try:
                movra.extract_features(INNER)
                inner.append("no error")
            except BaseException as error:
                inner.append(f"{type(error).__name__}: {error}")
        return None

hook = CallsMovraOnFirstImport()
sys.meta_path.insert(0, hook)
hook.active = True
try:
    movra.extract_features(OUTER)
except TypeError as error:
    print("outer:", error)
hook.active = False
print("inner:", *inner)
import numpy as np
print("later:", movra.extract_features([{"a": np.ones(3)}])[0]["a"]["sum_values"])
"""

REENTERED = (" on this thread: movra was called again from Python code run meanwhile, and cannot"
             " wait for itself")


@pytest.mark.parametrize(
    "forget, outer, inner, outer_error, inner_error",
    [
        (["numpy"], [{"a": [1.0]}], [{"x": 1.0}],
         "argument 'data': 'list' object cannot be cast as 'ndarray'",
         "ImportError: NumPy is still being imported" + REENTERED),
        (["collections", "collections.abc"], None, None,
         "argument 'data': 'NoneType' object cannot be cast as 'Sequence'",
         "RuntimeError: collections.abc.Sequence is still being made" + REENTERED),
    ],
    ids=["numpy-table", "sequence-type"],
)
def test_reentrant_first_use_fails_at_once(forget, outer, inner, outer_error, inner_error):
    code = (REENTRANT_FIRST_USE.replace("FORGET", repr(forget))
            .replace("INNER", repr(inner)).replace("OUTER", repr(outer)))
    result = run_python(code, timeout=60)  # waiting on itself would hang until the timeout
    assert result.returncode == 0, result.stderr
    expected = [f"outer: {outer_error}", f"inner: {inner_error}", "later: 3.0"]
    assert result.stdout.splitlines() == expected


def type_named(qualname: str, base=object):
    kind = type("Named", (base,), {})
    kind.__qualname__ = qualname
    return kind


@pytest.mark.parametrize(
    "make_data, target",
    [
        (lambda kind: kind(), "Sequence"),
        (lambda kind: [kind()], "dict"),
        (lambda kind: [{kind(): np.ones(1)}], "str"),
        (lambda kind: [{"a": kind()}], "ndarray"),
    ],
    ids=["data", "item", "key", "value"],
)
@pytest.mark.parametrize("qualname", ["A\x00B", "\x00", "Outer.\x00Inner\x00"])
def test_type_name_with_nul_is_kept_whole(make_data, target, qualname):
    with pytest.raises(TypeError) as caught:
        movra.extract_features(make_data(type_named(qualname)))
    assert str(caught.value) == f"argument 'data': '{qualname}' object cannot be cast as '{target}'"


class RaisesInIter:
    """A sequence whose iterator raises the given TypeError from a function of its own."""

    def __init__(self, raise_error):
        self.raise_error = raise_error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        self.raise_error()


def raise_while_handling():
    try:
        raise KeyError("first")
    except KeyError:
        raise TypeError("user text")


def raise_from_cause():
    raise TypeError("user text") from ValueError("the cause")


def raise_from_none():
    try:
        raise KeyError("first")
    except KeyError:
        raise TypeError("user text") from None


@pytest.mark.parametrize(
    "raise_error, context, cause, suppress_context",
    [
        (raise_while_handling, "KeyError('first')", "None", False),
        (raise_from_cause, "None", "ValueError('the cause')", True),
        (raise_from_none, "KeyError('first')", "None", True),
    ],
    ids=["context", "cause", "from-none"],
)
def test_prefixed_type_error_keeps_traceback_context_and_cause(
    raise_error, context, cause, suppress_context
):
    with pytest.raises(TypeError) as caught:
        movra.extract_features(RaisesInIter(raise_error))
    error = caught.value
    assert str(error) == "argument 'data': user text"
    assert type(error) is TypeError
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert frames[-2:] == ["__iter__", raise_error.__name__]
    assert (repr(error.__context__), repr(error.__cause__)) == (context, cause)
    assert error.__suppress_context__ is suppress_context
