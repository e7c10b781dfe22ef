"""Type stubs of norldb4py.frames: data frames and Arrow tables in and out of images."""

import os
from collections.abc import Callable, Mapping
from typing import Any

from .database import Database, Layer

COORDINATE_FORMATS: tuple[str, ...]

Source = str | os.PathLike[str] | bytes | bytearray | memoryview | Database | Layer

def read_dataframe(
    source: Source,
    layer: str | int | None = None,
    columns: list[str] | None = None,
    bbox: tuple[float, float, float, float] | None = None,
) -> Any:
    """One layer as a geopandas.GeoDataFrame (a pandas.DataFrame for a table layer); with `bbox`,
    the rows whose geometry's bounds meet the box (minx, miny, maxx, maxy)."""

def read_arrow(
    source: Source,
    layer: str | int | None = None,
    columns: list[str] | None = None,
    bbox: tuple[float, float, float, float] | None = None,
) -> Any:
    """One layer as a pyarrow.Table with a GeoArrow geometry column carrying the CRS; with `bbox`,
    the rows whose geometry's bounds meet the box (minx, miny, maxx, maxy)."""

def write_dataframes(
    frames: Mapping[str, Any],
    path: str | os.PathLike[str] | None = None,
    *,
    coords: str = "tx24",
    boxes: bool = True,
    extent: tuple[float, float, float, float] | None = None,
    on_invalid: str = "raise",
    progress: Callable[[int], None] | None = None,
) -> bytes | None:
    """Several frames into one image, one layer each; a column of (layer, feature) pairs (None for
    none) as read_dataframe gives references back is stored as references."""

def write_dataframe(
    df: Any,
    path: str | os.PathLike[str] | None = None,
    layer: str | None = None,
    *,
    coords: str = "tx24",
    boxes: bool = True,
    extent: tuple[float, float, float, float] | None = None,
    on_invalid: str = "raise",
) -> bytes | None:
    """One frame as a one-layer image, written to `path` or returned as bytes."""
