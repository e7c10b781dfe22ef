"""norldb4py: read and build norldb vector feature databases from Python.

Open an image and read it::

    import norldb4py
    with norldb4py.open("world.norldb") as db:
        countries = db["countries"]
        print(len(countries), countries.fields)
        columns = countries.read()                 # NumPy arrays and ragged geometry

    frame = norldb4py.read_dataframe("world.norldb", layer="countries")   # GeoDataFrame
    table = norldb4py.read_arrow("world.norldb")                          # pyarrow, GeoArrow
    norldb4py.write_dataframe(frame, "copy.norldb", coords="f64")

The data-frame functions need the extra ``norldb4py[geo]``. The command line
is ``norldb`` (``python -m norldb4py``). The classes, flat functions and
constants of the binding itself live in :mod:`norldb4py.core`.
"""

from . import core
from ._version import __version__
from .database import Database, Feature, Layer, open
from .frames import read_arrow, read_dataframe, write_dataframe, write_dataframes

__all__ = [
    "Database",
    "Feature",
    "Layer",
    "__version__",
    "core",
    "open",
    "read_arrow",
    "read_dataframe",
    "write_dataframe",
    "write_dataframes",
]
