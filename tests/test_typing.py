"""The type stub as a type checker and a user see it."""

import ast
import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import movra

ERROR_LINE = re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+): error: (?P<text>.*)$")


def installed_stubs() -> list[pathlib.Path]:
    """The stub files installed with the module: beside it and as the stub-only package."""
    site = pathlib.Path(importlib.util.find_spec("movra").origin).parent
    return [site / "movra.pyi", site / "movra-stubs" / "__init__.pyi"]


def typed_dict_fields(stub: pathlib.Path) -> list[str]:
    tree = ast.parse(stub.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(
            isinstance(base, ast.Name) and base.id == "TypedDict" for base in node.bases
        ):
            return [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
    raise AssertionError(f"{stub} declares no TypedDict")


@pytest.mark.parametrize("stub", installed_stubs(), ids=lambda path: path.parent.name)
def test_stub_names_exactly_the_features_of_a_result(stub):
    result = movra.extract_features([{"a": np.array([1.0, 2.0])}])
    assert type(result[0]["a"]) is dict
    assert sorted(typed_dict_fields(stub)) == sorted(result[0]["a"])


def test_mypy_flags_a_misspelt_feature_and_accepts_correct_use(tmp_path):
    pytest.importorskip("mypy")
    header = textwrap.dedent("""\
        import numpy as np
        import movra

        features = movra.extract_features([{"a": np.array([1.0, 2.0])}])[0]["a"]
        """)
    (tmp_path / "correct.py").write_text(header + textwrap.dedent("""\
        mean: float = features["mean"]
        spread: float = features["maximum"] - features["minimum"]
        names: list[str] = list(features)
        """))
    (tmp_path / "misspelt.py").write_text(header + 'mean = features["meen"]\n')
    # NumPy's own stubs take mypy most of a minute to read without a cache and play no part in
    # the result's type, so they are not followed (NumPy's types become Any).
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-numpy.*]\nfollow_imports = skip\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir",
         str(tmp_path / "cache"), "--hide-error-context", "correct.py", "misspelt.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    errors = [m.groupdict() for m in map(ERROR_LINE.match, run.stdout.splitlines()) if m]
    assert run.returncode == 1, run.stdout + run.stderr
    assert [(e["file"], e["line"]) for e in errors] == [("misspelt.py", "5")], run.stdout
    assert '"meen"' in errors[0]["text"]


def _distribution_present(name: str) -> bool:
    import importlib.metadata

    try:
        importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def test_frames_companion_ships_its_types():
    import movra_frames

    package = pathlib.Path(movra_frames.__file__).parent
    assert (package / "py.typed").is_file()
    assert (package / "_native.pyi").is_file()


def test_mypy_sees_the_result_type_of_each_frame_library(tmp_path):
    """extract_frame's return type follows the frame passed in, and a misspelt feature name or
    a non-str polars column name is an error for the type checker too."""
    pytest.importorskip("mypy")
    uses, expected = ["import movra_frames\n"], []
    polars = importlib.util.find_spec("polars") is not None
    # pandas itself ships no types; and where polars is absent, its overload (the first)
    # takes any frame, so that mypy sees Any.
    if _distribution_present("pandas-stubs") and polars:
        uses.append(textwrap.dedent("""\
            import pandas as pd
            reveal_type(movra_frames.extract_frame(
                pd.DataFrame({"id": [1]}), id_column="id", value_column="v"))
            """))
        expected.append(("note", 'Revealed type is "pandas.core.frame.DataFrame"'))
    if polars:
        uses.append(textwrap.dedent("""\
            import polars as pl
            reveal_type(movra_frames.extract_frame(
                pl.DataFrame({"id": [1]}), id_column="id", value_column="v"))
            reveal_type(movra_frames.extract_frame(
                pl.LazyFrame({"id": [1]}), id_column="id", value_column="v", skipna=False))
            movra_frames.extract_frame(pl.DataFrame(), id_column=1, value_column="v")
            """))
        expected += [("note", 'Revealed type is "polars.dataframe.frame.DataFrame"')] * 2
        expected.append(("error", 'No overload variant of "extract_frame" matches argument '
                         'types "DataFrame", "int", "str"'))
    uses.append('import numpy as np\n'
                'movra_frames.extract_buffer(np.zeros(2), [0, 2], features=["mean", "meen"])\n')
    expected.append(("error", "List item 1 has incompatible type \"Literal['meen']\"; expected "
                     "\"Literal['absolute_maximum', 'mean', 'median'"))
    (tmp_path / "use.py").write_text("".join(uses))
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-numpy.*]\nfollow_imports = skip\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir",
         str(tmp_path / "cache"), "--hide-error-context", "--no-error-summary",
         "--show-error-codes", "use.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    reported = [line.split(": ", 2)[1:] for line in run.stdout.splitlines()
                if line.startswith("use.py:") and "note:     " not in line
                and "Possible overload variants" not in line]
    assert len(reported) == len(expected), run.stdout + run.stderr
    for (kind, text), (want_kind, want_text) in zip(reported, expected):
        assert kind == want_kind and text.startswith(want_text), run.stdout
