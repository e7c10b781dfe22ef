"""Imports of the optional packages, made when a function first needs them.

`import norldb4py` needs NumPy alone; GeoPandas, pandas, pyarrow, shapely and
pyogrio come with the extra ``norldb4py[geo]``, Dask and its friends with
``norldb4py[dask]``; they are imported by the functions that use them, so
that a missing one is reported by name and extra."""

from __future__ import annotations

import importlib
from types import ModuleType

EXTRA = "norldb4py[geo]"
# Dask, distributed, dask-geopandas and fsspec: the tile pyramid on a cluster.
DASK_EXTRA = "norldb4py[dask]"


def require(name: str, purpose: str, extra: str = EXTRA) -> ModuleType:
    """The module `name`, or ImportError saying what needs it and which extra brings it."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        top = name.split(".")[0]
        raise ImportError(f"{purpose} needs {top}: pip install {extra}") from e


def available(name: str) -> bool:
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True
