"""The README's examples and tables, checked against the installed module.

Every Python block of README.md runs as written, as a script of its own in a fresh interpreter
(outside the source tree, so the module comes from the environment); where a text block follows
it directly, that is its output, compared line by line. The tables of feature results and of
failure messages are read from the README and every cell compared with what the module gives,
bit for bit.
"""

import importlib.util
import math
import pathlib
import re
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import movra
from conftest import same_float

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
TEXT = README.read_text(encoding="utf-8")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
OPTIONAL = ("pandas", "polars", "dask", "distributed")


def blocks():
    """(line, code, expected output or None) for every Python block, in README order."""
    found = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(TEXT)]
    for i, (kind, body, start, end) in enumerate(found):
        if kind != "python":
            continue
        expected = None
        if i + 1 < len(found):
            next_kind, next_body, next_start, _ = found[i + 1]
            if next_kind == "text" and TEXT[end:next_start].strip() == "":
                expected = next_body
        yield TEXT.count("\n", 0, start) + 1, body, expected


BLOCKS = list(blocks())


def test_readme_has_its_examples():
    # A parsing fault would otherwise make every test below vanish unnoticed.
    assert len(BLOCKS) >= 6 and sum(expected is not None for *_, expected in BLOCKS) >= 6


@pytest.mark.parametrize(("line", "code", "expected"), BLOCKS, ids=[f"line{b[0]}" for b in BLOCKS])
def test_python_block_runs_as_written(tmp_path, line, code, expected):
    for library in OPTIONAL:
        imported = re.search(rf"^\s*(import|from) {library}\b", code, re.M)
        if imported and not importlib.util.find_spec(library):
            pytest.skip(f"{library} is not installed for this interpreter; "
                        f"the block at README.md:{line} needs it")
    script = tmp_path / f"readme_line_{line}.py"
    script.write_text(code, encoding="utf-8")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert run.returncode == 0, f"README.md:{line} failed:\n{run.stderr}"
    assert "Traceback" not in run.stderr, f"README.md:{line}:\n{run.stderr}"
    if "filterwarnings" in code:  # the block that silences the GIL warning
        assert "The global interpreter lock" not in run.stderr, f"README.md:{line}"
    if expected is not None:
        assert run.stdout.splitlines() == expected.splitlines(), f"README.md:{line}"


# ---------------------------------------------------------------------------------------------
# Tables


def table_after(heading_cell: str) -> list[list[str]]:
    """The rows (cells stripped, header row first, separator left out) of the table whose header
    starts with `heading_cell`."""
    match = re.search(rf"^\| {re.escape(heading_cell)}.*?(?=\n\n|\Z)", TEXT, re.M | re.S)
    assert match, f"no table headed {heading_cell!r} in README.md"
    # A cell may hold an escaped bar (\|x\|).
    rows = [[cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip()[1:-1])]
            for line in match.group(0).splitlines()]
    return [rows[0]] + rows[2:]


def literal(cell: str) -> list[float]:
    return [float(x) for x in re.findall(r"-?(?:inf|nan|\d[\d.e+-]*)", cell.strip("`"))]


def features_of(series: list[float]) -> dict[str, float]:
    return movra.extract_features([{"s": np.array(series, dtype=np.float64)}])[0]["s"]


def test_table_of_results_is_what_the_module_gives():
    header, *rows = table_after("feature | `[1.0")
    columns = [literal(cell) for cell in header[1:]]
    assert len(columns) >= 5 and len(rows) == 10
    results = [features_of(series) for series in columns]
    for feature, *cells in rows:
        name = feature.strip("`")
        for series, cell, result in zip(columns, cells, results):
            # Bit for bit, so -0.0 and 0.0 differ; any NaN matches "nan".
            assert same_float(result[name], float(cell)), (
                f"{name} of {series}: README says {cell}, the module gives {result[name]!r}"
            )


def test_table_of_failures_is_what_the_module_raises():
    _, *rows = table_after("series | the `PanicError`'s message")
    assert rows
    for cell, message in rows:
        for series in re.findall(r"`([^`]*)`", cell):
            with pytest.raises(BaseException) as caught:
                features_of(literal(series))
            assert type(caught.value).__name__ == "PanicError", series
            assert str(caught.value) == message, series


def test_numpy_column_agrees_up_to_the_last_bits():
    _, *rows = table_after("feature | definition | NumPy, up to the last bits")
    rng = np.random.default_rng(3)
    for x in (rng.normal(size=101), rng.uniform(-5, 5, size=64), np.array([2.5, -7.0])):
        result = features_of(x.tolist())
        for feature, _, expression in rows:
            value = eval(expression.strip("`"), {"np": np, "x": x, "float": float})
            assert math.isclose(result[feature.strip("`")], value, rel_tol=1e-13), expression


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="needs a free-threaded interpreter")
def test_gil_warning_is_the_one_the_readme_shows(python):
    shown = re.search(r"^RuntimeWarning: The global interpreter lock.*$", TEXT, re.M).group(0)
    run = python("import movra", env={"PYTHONWARNINGS": "default"})
    assert run.returncode == 0, run.stderr
    assert shown in run.stderr
