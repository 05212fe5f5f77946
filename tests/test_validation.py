"""Binding layer: how extract_features checks its argument, the exact texts of its rejections, and
the shapes of `data` it accepts. Each call also checks that the arrays it was given are released."""

import ast
import inspect
import sys
from pathlib import Path

import numpy as np
import pytest

import movra

PREFIX = "argument 'data': "


# ---------------------------------------------------------------------------------------------
# Helpers


def call(*args, **kwargs):
    """The arguments of one call of extract_features, as the tables list them."""
    return args, kwargs


def series(length=3):
    return np.arange(1.0, length + 1.0)


def strided():
    """A view of every second element: neither C- nor Fortran-contiguous."""
    return np.zeros(6)[::2]


def encoding_error_text(text):
    """The interpreter's own message for a str that has no UTF-8 form."""
    with pytest.raises(UnicodeEncodeError) as info:
        text.encode("utf-8")
    return str(info.value)


class Batch:
    """A sequence that is neither list nor tuple: items by index, iterated by the old protocol."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class UnsizedBatch(Batch):
    def __len__(self):
        raise TypeError("no length")


class MisreportedBatch(Batch):
    def __len__(self):
        return 0


class ReversedList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class OverridingDict(dict):
    """A dict whose own reading methods must never be used: its entries are its storage."""

    def _not_used(self, *args):
        raise AssertionError("the dict's storage, not its methods, must be read")

    items = keys = values = __iter__ = __getitem__ = __len__ = get = _not_used


class Series(np.ndarray):
    pass


class Name(str):
    pass


class SameText(str):
    """Keys that are distinct in a dict but copy to the same name."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


class Outer:
    class Inner:
        pass


class Unencodable:
    pass


Unencodable.__qualname__ = "Bad\ud800Name"


def arrays_in(value):
    """Every array that a call's arguments hold, through lists, tuples, dict values and Batch."""
    if isinstance(value, np.ndarray):
        return [value]
    if isinstance(value, dict):
        return [a for v in dict.values(value) for a in arrays_in(v)]
    if isinstance(value, (list, tuple)):
        return [a for v in value for a in arrays_in(v)]
    if isinstance(value, Batch):
        return arrays_in(value.items)
    return []


def refcounts(arrays):
    return [sys.getrefcount(a) for a in arrays]


def assert_usable():
    assert movra.extract_features([{"a": series(4)}])[0]["a"]["length"] == 4.0


def lengths(item):
    """A result dict, checked to map names to dicts of floats, as name -> length."""
    assert type(item) is dict
    for features in item.values():
        assert type(features) is dict
        assert all(type(value) is float for value in features.values())
    return {name: features["length"] for name, features in item.items()}


def assert_rejected(make_call, error_type, text):
    """The call raises exactly `error_type` with `text`, releases its arrays, and leaves the
    module usable."""
    args, kwargs = make_call()
    arrays = arrays_in((args, kwargs))
    before = refcounts(arrays)
    try:
        movra.extract_features(*args, **kwargs)
    except BaseException as error:
        raised = type(error), str(error)
    else:
        pytest.fail("the call was accepted")
    assert raised == (error_type, text)
    assert refcounts(arrays) == before
    assert_usable()


def assert_accepted(make_call, expected):
    """The call returns one dict per item, each with exactly the expected names and lengths, in
    order, and releases its arrays."""
    args, kwargs = make_call()
    arrays = arrays_in((args, kwargs))
    before = refcounts(arrays)
    result = movra.extract_features(*args, **kwargs)
    assert refcounts(arrays) == before
    assert type(result) is list
    assert [lengths(item) for item in result] == expected


# ---------------------------------------------------------------------------------------------
# Rejections


def case(name, make_call, *expected):
    return pytest.param(make_call, *expected, id=name)


NOT_STR = PREFIX + "a str is not accepted as a sequence of dicts"
WRONG_ARRAY = PREFIX + "'ndarray' object cannot be cast as 'ndarray'"


TWO_GIVEN = "extract_features() takes 1 positional arguments but 2 were given"
THREE_GIVEN = "extract_features() takes 1 positional arguments but 3 were given"


REJECTIONS = [
    # Arguments: the positional count, then each keyword in order, then the missing argument.
    case("no argument", lambda: call(),
         TypeError, "extract_features() missing 1 required positional argument: 'data'"),
    case("two positionals", lambda: call(None, None), TypeError, TWO_GIVEN),
    case("two positionals, keyword data", lambda: call([], [], data=[]), TypeError, TWO_GIVEN),
    case("three positionals", lambda: call([], [], []), TypeError, THREE_GIVEN),
    case("extra positional before bad keyword", lambda: call([], [], [], x=1),
         TypeError, THREE_GIVEN),
    case("positional and keyword data", lambda: call([], data=[]),
         TypeError, "extract_features() got multiple values for argument 'data'"),
    case("only keyword x", lambda: call(x=[]),
         TypeError, "extract_features() got an unexpected keyword argument 'x'"),
    case("keyword data then x", lambda: call(data=[], x=1),
         TypeError, "extract_features() got an unexpected keyword argument 'x'"),
    case("positional, keyword x then data", lambda: call([], x=1, data=[]),
         TypeError, "extract_features() got an unexpected keyword argument 'x'"),
    case("positional, keyword data then x", lambda: call([], data=[], x=1),
         TypeError, "extract_features() got multiple values for argument 'data'"),
    case("bad keyword before bad data", lambda: call([None], x=1),
         TypeError, "extract_features() got an unexpected keyword argument 'x'"),
    case("keyword without UTF-8 form", lambda: call(**{"\ud800": 1}),
         TypeError, "extract_features() got an unexpected keyword argument '\ud800'"),
    # The shape of data.
    case("str", lambda: call("abc"), TypeError, NOT_STR),
    case("empty str", lambda: call(""), TypeError, NOT_STR),
    case("str subclass", lambda: call(Name("abc")), TypeError, NOT_STR),
    case("None", lambda: call(None),
         TypeError, PREFIX + "'NoneType' object cannot be cast as 'Sequence'"),
    case("dict", lambda: call({"a": series()}),
         TypeError, PREFIX + "'dict' object cannot be cast as 'Sequence'"),
    case("generator", lambda: call({"a": series()} for _ in range(1)),
         TypeError, PREFIX + "'generator' object cannot be cast as 'Sequence'"),
    case("iterator", lambda: call(iter([{}])),
         TypeError, PREFIX + "'list_iterator' object cannot be cast as 'Sequence'"),
    case("set", lambda: call(set()),
         TypeError, PREFIX + "'set' object cannot be cast as 'Sequence'"),
    case("list holding a list", lambda: call([[series()]]),
         TypeError, PREFIX + "'list' object cannot be cast as 'dict'"),
    case("range", lambda: call(range(2)),
         TypeError, PREFIX + "'int' object cannot be cast as 'dict'"),
    case("key 1", lambda: call([{1: series()}]),
         TypeError, PREFIX + "'int' object cannot be cast as 'str'"),
    case("list value", lambda: call([{"a": [1.0, 2.0]}]),
         TypeError, PREFIX + "'list' object cannot be cast as 'ndarray'"),
    case("float32", lambda: call([{"a": np.zeros(3, np.float32)}]), TypeError, WRONG_ARRAY),
    case("int64", lambda: call([{"a": np.zeros(3, np.int64)}]), TypeError, WRONG_ARRAY),
    case("2-D", lambda: call([{"a": np.zeros((2, 3))}]), TypeError, WRONG_ARRAY),
    case("0-D", lambda: call([{"a": np.array(1.0)}]), TypeError, WRONG_ARRAY),
    case("byte-swapped float64",
         lambda: call([{"a": np.zeros(3, np.dtype(np.float64).newbyteorder())}]),
         TypeError, WRONG_ARRAY),
    case("key without UTF-8 form", lambda: call([{"\ud800": series()}]),
         UnicodeEncodeError, encoding_error_text("\ud800")),
    case("second key without UTF-8 form", lambda: call([{"a": series(), "b\ud800": series()}]),
         UnicodeEncodeError, encoding_error_text("b\ud800")),
    case("strided view", lambda: call([{"a": strided()}]),
         TypeError, "The given array is not contiguous"),
    case("reversed view", lambda: call([{"a": np.zeros(4)[::-1]}]),
         TypeError, "The given array is not contiguous"),
    case("strided view after good arrays",
         lambda: call([{"a": series()}, {"b": series(), "c": strided()}]),
         TypeError, "The given array is not contiguous"),
    # Order: items in sequence order, entries in dict order, the key before its value, and every
    # type error of the batch before any non-contiguous array.
    case("second item before third item's key",
         lambda: call([{"a": series()}, [series()], {1: series()}]),
         TypeError, PREFIX + "'list' object cannot be cast as 'dict'"),
    case("list value before a later key", lambda: call([{"a": [1.0], 1: series()}]),
         TypeError, PREFIX + "'list' object cannot be cast as 'ndarray'"),
    case("key before its value", lambda: call([{1: [1.0]}]),
         TypeError, PREFIX + "'int' object cannot be cast as 'str'"),
    case("later item's type error before strided view",
         lambda: call([{"a": strided()}, {"b": [1.0]}]),
         TypeError, PREFIX + "'list' object cannot be cast as 'ndarray'"),
    case("later value's type error before strided view",
         lambda: call([{"a": strided(), "b": None}]),
         TypeError, PREFIX + "'NoneType' object cannot be cast as 'ndarray'"),
    # Type names: the qualified name, never the module's.
    case("nested class as data", lambda: call(Outer.Inner()),
         TypeError, PREFIX + "'Outer.Inner' object cannot be cast as 'Sequence'"),
    case("nested class as item", lambda: call([Outer.Inner()]),
         TypeError, PREFIX + "'Outer.Inner' object cannot be cast as 'dict'"),
    case("nested class as key", lambda: call([{Outer.Inner(): series()}]),
         TypeError, PREFIX + "'Outer.Inner' object cannot be cast as 'str'"),
    case("nested class as value", lambda: call([{"a": Outer.Inner()}]),
         TypeError, PREFIX + "'Outer.Inner' object cannot be cast as 'ndarray'"),
    case("float64 scalar as data", lambda: call(np.float64(1.0)),
         TypeError, PREFIX + "'float64' object cannot be cast as 'Sequence'"),
    case("float64 scalar as value", lambda: call([{"a": np.float64(1.0)}]),
         TypeError, PREFIX + "'float64' object cannot be cast as 'ndarray'"),
    case("None as item", lambda: call([None]),
         TypeError, PREFIX + "'NoneType' object cannot be cast as 'dict'"),
    case("None as key", lambda: call([{None: series()}]),
         TypeError, PREFIX + "'NoneType' object cannot be cast as 'str'"),
    case("None as value", lambda: call([{"a": None}]),
         TypeError, PREFIX + "'NoneType' object cannot be cast as 'ndarray'"),
    case("float32 ndarray subclass", lambda: call([{"a": np.zeros(3, np.float32).view(Series)}]),
         TypeError, PREFIX + "'Series' object cannot be cast as 'ndarray'"),
    case("type name without UTF-8 form", lambda: call([{"a": Unencodable()}]),
         TypeError, PREFIX + "'Bad\ufffdName' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("make_call, error_type, text", REJECTIONS)
def test_rejection(make_call, error_type, text):
    assert_rejected(make_call, error_type, text)


# ---------------------------------------------------------------------------------------------
# Exceptions raised while data is iterated


class TypeSubError(TypeError):
    pass


class RaisingIter(Batch):
    def __iter__(self):
        raise self.error


class RaisingNext(Batch):
    def __iter__(self):
        return self

    def __next__(self):
        raise self.error


class RaisingGetitem(Batch):
    """Iterated by index, since it has no __iter__."""

    def __getitem__(self, index):
        raise self.error


def raising(sequence_type, error):
    sequence = sequence_type([{}])
    sequence.error = error
    return sequence


def raised_by(data):
    try:
        movra.extract_features(data)
    except BaseException as error:
        return error
    pytest.fail("the call was accepted")


SEQUENCE_TYPES = [RaisingIter, RaisingNext, RaisingGetitem]


@pytest.mark.parametrize("sequence_type", SEQUENCE_TYPES)
@pytest.mark.parametrize(
    "error, text",
    [
        (TypeError("some text"), PREFIX + "some text"),
        (TypeError("\udcff text"), PREFIX + "\udcff text"),
        (TypeError(42), PREFIX + "42"),
        (TypeError("a", "b"), PREFIX + "('a', 'b')"),
    ],
)
def test_iteration_type_error_gets_the_prefix(sequence_type, error, text):
    raised = raised_by(raising(sequence_type, error))
    assert (type(raised), str(raised), raised.__cause__) == (TypeError, text, None)
    assert raised is not error


@pytest.mark.parametrize("sequence_type", SEQUENCE_TYPES)
@pytest.mark.parametrize("error", [TypeSubError("some text"), ValueError("some text")])
def test_iteration_error_of_other_type_passes_unchanged(sequence_type, error):
    raised = raised_by(raising(sequence_type, error))
    assert raised is error
    assert (type(raised), str(raised)) == (type(error), "some text")


class RaisingWithCause(Batch):
    cause = KeyError("k")

    def __iter__(self):
        raise TypeError("x") from self.cause


def test_prefixed_error_keeps_the_original_cause():
    raised = raised_by(RaisingWithCause([{}]))
    assert (type(raised), str(raised)) == (TypeError, PREFIX + "x")
    assert raised.__cause__ is RaisingWithCause.cause


# ---------------------------------------------------------------------------------------------
# Accepted shapes


SHARED = series(5)
READ_ONLY = series(2)
READ_ONLY.flags.writeable = False

ACCEPTED = [
    case("empty list", lambda: call([]), []),
    case("empty tuple", lambda: call(()), []),
    case("empty bytes", lambda: call(b""), []),
    case("one empty dict", lambda: call([{}]), [{}]),
    case("empty dict in the middle", lambda: call([{"a": series(3)}, {}, {"b": series(1)}]),
         [{"a": 3}, {}, {"b": 1}]),
    case("by position", lambda: call([{"a": series(3), "b": series(1)}]), [{"a": 3, "b": 1}]),
    case("by keyword", lambda: call(data=[{"a": series(3), "b": series(1)}]), [{"a": 3, "b": 1}]),
    case("tuple", lambda: call(({"a": series(2)}, {"b": series(4)})), [{"a": 2}, {"b": 4}]),
    case("custom sequence", lambda: call(Batch([{"a": series(2)}, {"b": series(4)}])),
         [{"a": 2}, {"b": 4}]),
    case("sequence whose length fails", lambda: call(UnsizedBatch([{"a": series(2)}])),
         [{"a": 2}]),
    case("sequence whose length is wrong", lambda: call(MisreportedBatch([{"a": series(2)}] * 3)),
         [{"a": 2}] * 3),
    case("list iterating in its own order",
         lambda: call(ReversedList([{"a": series(1)}, {"b": series(2)}])), [{"b": 2}, {"a": 1}]),
    case("same array under two names", lambda: call([{"a": SHARED, "b": SHARED}]),
         [{"a": 5, "b": 5}]),
    case("same array in two items", lambda: call([{"a": SHARED}, {"a": SHARED}]),
         [{"a": 5}, {"a": 5}]),
    case("read-only array", lambda: call([{"a": READ_ONLY}]), [{"a": 2}]),
    case("ndarray subclass", lambda: call([{"a": series(3).view(Series)}]), [{"a": 3}]),
    case("float64 with metadata",
         lambda: call([{"a": np.zeros(2, np.dtype(np.float64, metadata={"unit": "s"}))}]),
         [{"a": 2}]),
    case("dict subclass read from its storage",
         lambda: call([OverridingDict(a=series(2), b=series(3))]), [{"a": 2, "b": 3}]),
    case("str subclass key", lambda: call([{Name("a"): series(2)}]), [{"a": 2}]),
    case("non-ASCII names", lambda: call([{"é": series(1), "名前": series(2)}]),
         [{"é": 1, "名前": 2}]),
    case("two keys with one text: the later wins",
         lambda: call([{SameText("a"): series(1), SameText("a"): series(2)}]), [{"a": 2}]),
    case("many items in order", lambda: call([{"s": series(n)} for n in range(1, 65)]),
         [{"s": n} for n in range(1, 65)]),
]


@pytest.mark.parametrize("make_call, expected", ACCEPTED)
def test_accepted(make_call, expected):
    assert_accepted(make_call, expected)


def test_numpy_is_first_loaded_by_the_first_value_check(python):
    result = python(
        """
        import sys
        import movra

        def numpy_loaded():
            return any(name.split(".")[0] == "numpy" for name in sys.modules)

        assert movra.extract_features([{}, {}]) == [{}, {}]
        for data in (None, "abc", [[]], [{1: 2}]):
            try:
                movra.extract_features(data)
            except TypeError:
                pass
        print(numpy_loaded())
        try:
            movra.extract_features([{"a": 1}])
        except TypeError:
            pass
        print(numpy_loaded())
        """
    )
    assert (result.returncode, result.stdout) == (0, "False\nTrue\n"), result.stderr


def test_sequence_type_is_fetched_once_and_must_be_a_type(python):
    result = python(
        """
        import collections.abc
        import movra

        def outcome():
            try:
                movra.extract_features(None)
            except BaseException as error:
                return type(error).__name__

        real = collections.abc.Sequence
        collections.abc.Sequence = "not a type"
        print(outcome())
        collections.abc.Sequence = real
        print(outcome())
        collections.abc.Sequence = "not a type"
        print(outcome())
        """
    )
    outcomes = (result.returncode, result.stdout)
    assert outcomes == (0, "PanicError\nTypeError\nTypeError\n"), result.stderr


# ---------------------------------------------------------------------------------------------
# The type stub installed beside the module


def test_installed_stub_declares_the_one_parameter_data():
    stub = Path(movra.__file__).with_name("movra.pyi")
    assert stub.is_file()
    tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert [function.name for function in functions] == ["extract_features"]
    parameters = functions[0].args
    assert [parameter.arg for parameter in parameters.args] == ["data"]
    assert parameters.posonlyargs == parameters.kwonlyargs == parameters.defaults == []
    assert parameters.vararg is None and parameters.kwarg is None
    exported = [
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign)
        and [getattr(target, "id", None) for target in node.targets] == ["__all__"]
    ]
    assert exported == [movra.__all__]
    runtime = inspect.signature(movra.extract_features).parameters
    assert [(name, p.kind, p.default) for name, p in runtime.items()] == [
        ("data", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    ]


def test_stub_package_for_type_checkers_holds_the_same_stub():
    beside = Path(movra.__file__).with_name("movra.pyi")
    package = Path(movra.__file__).with_name("movra-stubs") / "__init__.pyi"
    assert package.read_bytes() == beside.read_bytes()
