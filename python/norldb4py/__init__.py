"""norldb4py: read and build norldb vector feature databases from Python.

The classes, flat functions and constants live in :mod:`norldb4py.core`::

    from norldb4py import core
    db = core.KyDatabase.load("roads.norldb")
"""

from . import core
from ._version import __version__

__all__ = ["core", "__version__"]
