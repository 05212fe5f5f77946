"""The module object: what importing it does and what it holds."""

import importlib
import sys
import sysconfig

import pytest

import movra

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def test_module_contents():
    assert movra.__name__ == "movra"
    assert movra.__all__ == ["extract_features"]
    assert isinstance(movra.__doc__, str) and movra.__doc__
    f = movra.extract_features
    assert f.__name__ == "extract_features"
    assert f.__module__ == "movra"
    assert f.__self__ is movra
    assert f.__text_signature__ == "(data)"
    assert f.__doc__ is None
    assert not hasattr(movra, "PanicError")


def test_initialising_again_gives_the_same_module():
    first = sys.modules.pop("movra")
    try:
        again = importlib.import_module("movra")
        assert again is first
        assert again.__all__ == ["extract_features"]
    finally:
        sys.modules["movra"] = first


def test_import_does_not_import_numpy(python):
    result = python(
        """
        import sys
        import movra
        assert "numpy" not in sys.modules
        assert movra.extract_features([]) == []
        assert movra.extract_features(()) == []
        assert movra.extract_features(b"") == []
        assert "numpy" not in sys.modules, "an empty batch needs no NumPy"
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_import_turns_the_gil_on(python):
    result = python(
        """
        import sys
        assert not sys._is_gil_enabled()
        import movra
        print(sys._is_gil_enabled())
        """,
        env={"PYTHON_GIL": ""},
    )
    assert result.stdout.strip() == "True", result.stderr


def test_second_interpreter_cannot_import(python):
    pytest.importorskip("_testcapi")
    result = python(
        """
        import movra, _testcapi
        _testcapi.run_in_subinterp('''
        try:
            import movra
        except ImportError as e:
            print("ImportError", "subinterpreters" in str(e))
        ''')
        print(movra.extract_features([]))
        """
    )
    assert result.stdout.split() == ["ImportError", "True", "[]"], result.stderr
