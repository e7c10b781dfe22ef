"""Type stubs of norldb4py.tiles: the tile pyramid cutter."""

import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .database import Database

NOWHERE: int

@dataclass
class SourceLayer:
    name: str
    kind: int
    fields: list[Any]
    values: list[np.ndarray]
    geometries: np.ndarray | None
    bounds: np.ndarray
    count: int
    @classmethod
    def read(cls, db: Database, index: int) -> SourceLayer:
        """Layer `index` of an open database, read whole."""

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

@dataclass
class TileFile:
    tile: Tile
    path: str
    nbytes: int
    features: int

def partition(extent: tuple[float, float, float, float], levels: int) -> list[Tile]:
    """Every tile of levels 0 to `levels` over `extent`."""

def tolerance(tile: Tile, levels: int) -> float:
    """The thinning tolerance of a tile."""

def assign(layers: list[SourceLayer], tile: Tile, thin: float = 0.0) -> list[tuple[np.ndarray, np.ndarray | None]]:
    """Per layer, the source rows in the tile and their clipped, thinned geometries."""

def build_tile(
    layers: list[SourceLayer], members: list[tuple[np.ndarray, np.ndarray | None]], tile: Tile, coords: str = "tx16"
) -> bytearray:
    """The image of one tile."""

def cut(
    source: str | os.PathLike[str] | bytes | Database,
    out_dir: str | os.PathLike[str],
    levels: int,
    coords: str = "tx16",
    time_value: float = 0.0,
    extent: tuple[float, float, float, float] | None = None,
    progress: Callable[[int], None] | None = None,
) -> list[TileFile]:
    """Writes the pyramid and tiles.txt; returns the tiles written."""
