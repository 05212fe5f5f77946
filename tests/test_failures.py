"""Internal failures: PanicError, failure reports, and the process staying usable."""

import sys
import sysconfig

import numpy as np
import pytest

import movra
from conftest import EMPTY_MESSAGE, NAN_MESSAGE

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def panic_of(data) -> BaseException:
    """The PanicError a call raises; anything else fails the test."""
    try:
        movra.extract_features(data)
    except Exception as error:  # an ordinary exception is the wrong outcome
        pytest.fail(f"{type(error).__name__} instead of PanicError: {error}")
    except BaseException as error:
        return error
    pytest.fail("the call succeeded")


def test_panic_error_type():
    error = panic_of([{"a": np.array([])}])
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    panic_type = type(error)
    assert panic_type.__name__ == "PanicError"
    assert panic_type.__qualname__ == "PanicError"
    assert panic_type.__module__ == "native_runtime"
    assert panic_type.__bases__ == (BaseException,)
    assert "native code" in panic_type.__doc__ and "SystemExit" in panic_type.__doc__
    assert error.args == (EMPTY_MESSAGE,) and str(error) == EMPTY_MESSAGE
    assert type(panic_of([{"b": np.array([1.0, np.nan])}])) is panic_type
    assert "native_runtime" not in sys.modules


def test_not_caught_by_except_exception():
    with pytest.raises(BaseException) as caught:
        try:
            movra.extract_features([{"a": np.array([])}])
        except Exception:
            pytest.fail("PanicError was caught as an Exception")
    assert type(caught.value).__name__ == "PanicError"


@pytest.mark.parametrize(
    "batch, message",
    [
        ([{"ok": np.ones(3)}, {"nan": np.array([1.0, np.nan])}, {"empty": np.array([])}], NAN_MESSAGE),
        ([{"ok": np.ones(3)}, {"empty": np.array([])}, {"nan": np.array([1.0, np.nan])}], EMPTY_MESSAGE),
        ([{f"s{i}": np.ones(4) for i in range(50)} for _ in range(99)] + [{"empty": np.array([])}], EMPTY_MESSAGE),
    ],
    ids=["nan-first", "empty-first", "last-of-many"],
)
def test_lowest_failing_item_wins(batch, message):
    assert str(panic_of(batch)) == message


def test_module_usable_and_references_released_after_failure():
    good = np.arange(1.0, 6.0)
    bad = np.array([2.0, np.nan, 1.0])
    before = [sys.getrefcount(good), sys.getrefcount(bad)]
    for _ in range(3):
        panic_of([{"good": good}, {"good": good, "bad": bad}])
    assert [sys.getrefcount(good), sys.getrefcount(bad)] == before
    assert bad[1] != bad[1] and list(bad[[0, 2]]) == [2.0, 1.0]  # the input is untouched
    assert movra.extract_features([{"good": good}])[0]["good"]["median"] == 3.0


def test_reports_on_standard_error(python):
    result = python(
        """
        import numpy as np, movra
        for batch in ([{"a": np.array([1.0, np.nan]), "b": np.array([])}], [{"c": np.array([])}]):
            try:
                movra.extract_features(batch)
            except BaseException as e:
                print(type(e).__name__)
        """
    )
    assert result.stdout.split() == ["PanicError", "PanicError"], result.stderr
    reports = result.stderr.split("\nthread '<unnamed>' (")[1:]
    assert len(reports) >= 2, result.stderr
    assert result.stderr.count("MOVRA_BACKTRACE=1") == 1
    assert "MOVRA_BACKTRACE=1" in reports[0]
    for report in reports:
        position, message = report.splitlines()[:2]
        assert " failed at core/src/features/minimal/functional/median.cpp:" in position
        assert message in (NAN_MESSAGE, EMPTY_MESSAGE)
    assert reports[-1].splitlines()[1] == EMPTY_MESSAGE


def test_backtrace_setting(python):
    result = python(
        """
        import numpy as np, movra
        try:
            movra.extract_features([{"c": np.array([])}])
        except BaseException as e:
            print(type(e).__name__)
        """,
        env={"MOVRA_BACKTRACE": "1"},
    )
    assert result.stdout.strip() == "PanicError"
    assert "stack backtrace:" in result.stderr
    assert "MOVRA_BACKTRACE=1" not in result.stderr


def test_panic_error_raised_again_by_python_code(python):
    result = python(
        """
        import numpy as np, movra
        try:
            movra.extract_features([{"a": np.array([])}])
        except BaseException as e:
            earlier = e

        class Batch:
            def __len__(self):
                raise earlier
            def __getitem__(self, index):
                raise IndexError(index)

        try:
            movra.extract_features(Batch())
        except BaseException as e:
            print(type(e) is type(earlier), e is not earlier, e.args == earlier.args)
        print(movra.extract_features([{"ok": np.ones(2)}])[0]["ok"]["length"])
        """
    )
    assert result.stdout.split() == ["True", "True", "True", "2.0"], result.stderr
    err = result.stderr
    notice = err.index("--- PanicError from Python code is resumed as a native failure ---\n")
    trace = err.index("Python stack trace below:\n", notice)
    assert err.index("in __len__", trace) > trace
    assert err.count("\nthread '<unnamed>' (") == 1  # the resumed failure writes no report


def test_numpy_api_unavailable(python):
    result = python(
        """
        import sys
        sys.modules["numpy"] = None  # any import of NumPy now fails
        import movra
        for _ in range(2):
            try:
                movra.extract_features([{"a": 1.0}])
            except BaseException as e:
                print(type(e).__name__, "|", e)
        """
    )
    assert result.stdout.splitlines() == ["PanicError | Failed to access NumPy array API capsule"] * 2, result.stderr


def test_memory_exhaustion_aborts(python):
    # The median's working copy of a 400 MB series cannot be had under a tight address-space limit.
    # One worker, so that the warm-up call has started every thread the pool will ever have.
    result = python(
        """
        import resource, numpy as np, movra
        series = np.ones(50_000_000)
        movra.extract_features([{"warm": np.ones(8)}, {"up": np.ones(8)}])  # starts the pool first
        with open("/proc/self/status") as status:
            vm_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (vm_kib + 100 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        movra.extract_features([{"big": series}])
        print("survived")
        """,
        env={"MOVRA_NUM_THREADS": "1"},
    )
    assert result.returncode == -6, (result.returncode, result.stderr)
    assert "survived" not in result.stdout
    assert result.stderr.endswith("memory allocation of 400000000 bytes failed\n"), result.stderr[-500:]


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_dict_changed_by_another_thread(python):
    result = python(
        """
        import sys, threading
        import numpy as np, movra
        assert not sys._is_gil_enabled()
        series = np.arange(1.0, 9.0)
        item = {f"k{i}": series for i in range(3000)}
        names = set(item) | {f"x{i}" for i in range(50)}
        stop = threading.Event()
        def mutate():
            i = 0
            while not stop.is_set():
                item[f"x{i % 50}"] = series
                item.pop(f"x{(i + 25) % 50}", None)
                i += 1
        thread = threading.Thread(target=mutate)
        thread.start()
        outcomes = set()
        try:
            for _ in range(200):
                try:
                    result = movra.extract_features([item])
                except Exception:
                    raise
                except BaseException as e:
                    assert str(e) in ("dictionary changed size during iteration",
                                      "dictionary keys changed during iteration"), str(e)
                    outcomes.add("panic")
                else:
                    assert set(result[0]) <= names
                    assert all(f["median"] == 4.5 for f in result[0].values())
                    outcomes.add("ok")
        finally:
            stop.set()
            thread.join()
        print(sorted(outcomes))
        """,
        env={"PYTHON_GIL": "0"},
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() in ("['ok']", "['panic']", "['ok', 'panic']")


def test_resumed_panic_message_keeps_its_text():
    panic_type = type(panic_of([{"a": np.array([])}]))

    class Batch:
        def __init__(self, message):
            self.message = message

        def __len__(self):
            raise panic_type(self.message)

        def __getitem__(self, index):
            raise IndexError(index)

    assert str(panic_of(Batch("plain text"))) == "plain text"
    assert str(panic_of(Batch("bad \ud800 text"))) == "bad \ufffd text"  # no UTF-8 form: replaced
