"""Type stubs of norldb4py.tiles: the tile pyramid cutter."""

import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .database import Database

NOWHERE: int
RESOLUTION: int
MIN_SIZE: float
MAX_FEATURES: int
LIST_NAME: str
GEOMETRY_COLUMNS: tuple[str, ...]
RECORD_COLUMNS: tuple[str, ...]

@dataclass
class SourceLayer:
    name: str
    kind: int | None
    fields: list[Any]
    values: list[np.ndarray]
    geometries: np.ndarray | None
    bounds: np.ndarray
    count: int
    order: np.ndarray | None = None
    @classmethod
    def read(cls, db: Database, index: int, first: int = 0, count: int | None = None) -> SourceLayer:
        """`count` rows from `first` of layer `index` of an open database."""
    @property
    def rows(self) -> np.ndarray:
        """The `order` of every row."""

@dataclass(frozen=True)
class Tile:
    level: int
    column: int
    row: int
    box: tuple[float, float, float, float]
    last_column: bool
    last_row: bool
    @property
    def path(self) -> str: ...
    @property
    def key(self) -> int: ...

@dataclass(frozen=True)
class Grid:
    extent: tuple[float, float, float, float]
    levels: int
    min_size: float = ...
    max_features: int | None = ...
    def tile(self, key: int) -> Tile: ...
    def sizes(self, bounds: np.ndarray) -> np.ndarray: ...
    def limits(self, tile: Tile) -> tuple[float, float, int | None]: ...

@dataclass(frozen=True)
class LayerSchema:
    name: str
    kind: int | None
    fields: list[Any]

@dataclass
class TileFile:
    tile: Tile
    path: str
    nbytes: int
    features: int

class Output:
    url: str
    def __init__(self, url: str | os.PathLike[str]) -> None: ...
    @property
    def is_local(self) -> bool: ...
    def make(self) -> None:
        """Makes the output's folder."""
    def write(self, path: str, data: bytes | bytearray) -> None:
        """Writes one file under the output, making its folders."""

def tile_of(extent: tuple[float, float, float, float], key: int) -> Tile:
    """The tile of pyramid key `key` over `extent`."""

def partition(extent: tuple[float, float, float, float], levels: int) -> list[Tile]:
    """Every tile of levels 0 to `levels` over `extent`."""

def tolerance(tile: Tile, levels: int) -> float:
    """The thinning tolerance of a tile."""

def has_geometry(kind: int | None) -> bool: ...
def assign(layers: list[SourceLayer], tile: Tile, grid: Grid) -> list[tuple[np.ndarray, np.ndarray | None]]:
    """Per layer, the source rows in the tile and their clipped, thinned geometries."""

def build_tile(
    layers: list[SourceLayer], members: list[tuple[np.ndarray, np.ndarray | None]], tile: Tile, coords: str = "tx16"
) -> bytearray:
    """The image of one tile."""

def record_columns(schema: list[LayerSchema]) -> dict[str, str]: ...
def records_meta(schema: list[LayerSchema]) -> Any: ...
def records(layers: list[SourceLayer], grid: Grid) -> Any:
    """The records of one partition: one row per feature and tile it reaches."""

def build_records(
    frame: Any,
    schema: list[LayerSchema],
    grid: Grid,
    out: str,
    coords: str = "tx16",
    progress: Callable[[int], None] | None = None,
) -> Any:
    """Builds and writes the tiles of a records table; returns what was written."""

def cut(
    source: Any,
    out_dir: str | os.PathLike[str],
    levels: int,
    coords: str = "tx16",
    time_value: float = 0.0,
    extent: tuple[float, float, float, float] | None = None,
    progress: Callable[[str, int, int], None] | bool | None = None,
    *,
    layer: str | None = None,
    partitions: int | None = None,
    client: Any = None,
    shuffle_partitions: int | None = None,
    min_size: float = ...,
    max_features: int | None = ...,
) -> list[TileFile]:
    """Writes the pyramid and tiles.txt, in this process or on Dask; returns the tiles written."""
