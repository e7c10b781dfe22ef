"""Type stubs of the norldb4py package: the Pythonic layer re-exported at the top."""

from . import core as core
from .database import Database as Database
from .database import Feature as Feature
from .database import Layer as Layer
from .database import open as open
from .frames import read_arrow as read_arrow
from .frames import read_dataframe as read_dataframe
from .frames import write_dataframe as write_dataframe
from .frames import write_dataframes as write_dataframes

__version__: str
__all__: list[str]
