"""Imports of the optional packages, made when a function first needs them.

`import norldb4py` needs NumPy alone; GeoPandas, pandas, pyarrow, shapely and
pyogrio come with the extra ``norldb4py[geo]`` and are imported by the
functions that use them, so that a missing one is reported by name."""

from __future__ import annotations

import importlib
from types import ModuleType

EXTRA = "norldb4py[geo]"


def require(name: str, purpose: str) -> ModuleType:
    """The module `name`, or ImportError saying what needs it and which extra brings it."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        top = name.split(".")[0]
        raise ImportError(f"{purpose} needs {top}: pip install {EXTRA}") from e


def available(name: str) -> bool:
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True
