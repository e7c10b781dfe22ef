"""Type stubs of norldb4py.cli: the norldb command."""

import argparse
from collections.abc import Callable, Sequence
from typing import Any, TextIO

IMAGE_SUFFIX: str
PROGRESS_THRESHOLD: int
MULTI_LAYER_SUFFIXES: tuple[str, ...]

class Progress:
    """A one-line progress bar on standard error."""

    total: int
    label: str
    enabled: bool
    done: int
    def __init__(self, total: int, label: str, force: bool = False, stream: TextIO | None = None) -> None: ...
    def __call__(self, n: int = 1) -> None: ...
    def close(self) -> None: ...

class BadInput(Exception):
    """Input the command cannot use: exit status 1."""

def crs_label(crs: str | None) -> str: ...
def info(path: str, out: TextIO | None = None) -> None:
    """Prints what an image holds."""

def is_image(path: str) -> bool: ...
def split_by_kind(name: str, frame: Any) -> list[tuple[str, Any]]: ...
def convert(
    src: str,
    dst: str,
    layers: Sequence[str] | None,
    coords: str,
    boxes: bool,
    on_invalid: str,
    progress: bool | None,
    log: Callable[[str], None],
) -> list[tuple[str, str, int]]: ...
def parser() -> argparse.ArgumentParser: ...
def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status."""
