"""Type stubs of norldb4py.database: opening an image and reading its layers."""

import os
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

from . import core

GEOMETRY_TYPE_NAMES: dict[int, str]
COORDINATE_FORMAT_NAMES: dict[int, str]
FEATURE_BLOCK: int

Ragged = tuple[int, npt.NDArray[np.float64], tuple[npt.NDArray[np.int64], ...]]

def open(source: str | os.PathLike[str] | Buffer) -> Database:
    """Opens a norldb image: a path (mapped read-only) or a bytes-like object (read in place)."""

class Database:
    """An open norldb image: its layers by name or position; a context manager."""

    @property
    def closed(self) -> bool: ...
    def close(self) -> None:
        """Frees the reader and releases the image's memory. Idempotent."""
    def __enter__(self) -> Database: ...
    def __exit__(self, *exc: Any) -> None: ...
    @property
    def source(self) -> str: ...
    @property
    def layers(self) -> list[Layer]: ...
    @property
    def layer_names(self) -> list[str]: ...
    @property
    def core(self) -> core.KyDatabase:
        """The low-level database over the same image; valid only while this one is open."""
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Layer]: ...
    def __contains__(self, name: object) -> bool: ...
    def __getitem__(self, key: str | int) -> Layer: ...
    def layer(self, layer: str | int | None = None) -> Layer:
        """The layer named or numbered `layer`; the first for None."""

class Layer:
    """One layer of an open Database: features by position, whole columns by `read`."""

    @property
    def database(self) -> Database: ...
    @property
    def index(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def geometry_type(self) -> str | None:
        """ "Point", "LineString", "Polygon", "Raw" or None."""
    @property
    def coordinate_format(self) -> str | None:
        """ "f32", "f64", "tx16", "tx24" or "tx32"; None without geometry."""
    @property
    def boxes(self) -> bool: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def extent(self) -> tuple[float, float, float, float]: ...
    @property
    def crs(self) -> str | None:
        """PROJJSON text recorded by write_dataframe, or None."""
    @property
    def geometry_column(self) -> str | None: ...
    @property
    def fields(self) -> dict[str, str]:
        """Column names to field type names."""
    @property
    def core(self) -> core.KyLayerTable: ...
    def __len__(self) -> int: ...
    def read(
        self, columns: list[str] | None = None, bbox: tuple[float, float, float, float] | None = None
    ) -> dict[str, Any]:
        """Whole columns as NumPy arrays, and the geometry as (geometry_type, coords, offsets); with
        `bbox`, of the rows whose geometry's bounds meet the box (minx, miny, maxx, maxy)."""
    def read_geometries(self, first_row: int = 0, count: int | None = None) -> Ragged:
        """The geometries of a range of rows as ragged arrays."""
    def __iter__(self) -> Iterator[Feature]: ...
    def __getitem__(self, row: int) -> Feature: ...

class Feature(Mapping[str, Any]):
    """One feature: a read-only mapping of column names to values, with its geometry."""

    def __init__(self, layer: Layer, row: int, values: dict[str, Any], block: Any, at: int) -> None: ...
    @property
    def row(self) -> int: ...
    @property
    def geometry(self) -> Any:
        """A shapely geometry, or None."""
    def __getitem__(self, key: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
