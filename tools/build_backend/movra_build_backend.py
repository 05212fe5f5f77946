"""The build backend of movra: scikit-build-core, with NumPy ranges that suit the interpreter.

NumPy is named here rather than in pyproject.toml because the right range depends on the
interpreter in a way that no environment marker can express: free-threaded CPython 3.13 has
NumPy wheels from 2.1 up to the 2.4 series only, and without a cap pip would pick the newest
NumPy and compile it from source, once for the build and once more for the installation. Every
other interpreter builds against the newest NumPy 2, whose headers give a module that runs with
NumPy 1 and 2 alike.

The module serves twice: as the PEP 517 backend (pyproject.toml's backend-path), where it adds
the build requirement, and as a dynamic-metadata provider, where it gives the run-time
requirement of the wheel being built.
"""

import sys
import sysconfig

from scikit_build_core import build as _backend
from scikit_build_core.build import (
    build_editable,
    build_sdist,
    build_wheel,
    get_requires_for_build_sdist,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

__all__ = [
    "build_editable",
    "build_sdist",
    "build_wheel",
    "dynamic_metadata",
    "dynamic_wheel",
    "get_requires_for_build_editable",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
    "prepare_metadata_for_build_editable",
    "prepare_metadata_for_build_wheel",
]


def _free_threaded_313() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info[:2] == (3, 13)


def _numpy_to_build_with() -> str:
    return "numpy>=2.1,<2.5" if _free_threaded_313() else "numpy>=2.0"


def _numpy_to_run_with() -> str:
    return "numpy>=2.1,<2.5" if _free_threaded_313() else "numpy>=1.23"


# PEP 517 hooks that add to scikit-build-core's own requirements.
def get_requires_for_build_wheel(config_settings=None):
    return [*_backend.get_requires_for_build_wheel(config_settings), _numpy_to_build_with()]


def get_requires_for_build_editable(config_settings=None):
    return [*_backend.get_requires_for_build_editable(config_settings), _numpy_to_build_with()]


# Dynamic-metadata hooks ([[tool.dynamic-metadata]] in pyproject.toml).
def dynamic_metadata(settings, project):
    del settings, project
    return {"dependencies": [_numpy_to_run_with()]}


def dynamic_wheel(settings):
    """The dependencies are the wheel's, not the source distribution's: they vary by interpreter."""
    del settings
    return {"dependencies": True}
