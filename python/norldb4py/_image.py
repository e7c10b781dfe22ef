"""What the reader does not report but the layer headers hold: each layer's
coordinate format, box flag and block size, read from an image that `load`
has already accepted (so every header lies inside it; see docs/file-format.md)."""

from __future__ import annotations

import struct
from typing import NamedTuple

MAGIC = b"NORLVectorDB0.1\0"
HEADER = 20
LAYER_HEADER = 144


class LayerHeader(NamedTuple):
    coordinate_format: int
    boxes: bool
    block_size: int


def layer_headers(image: memoryview) -> list[LayerHeader]:
    """The header facts of every layer of an accepted image, in layer order."""
    (count,) = struct.unpack_from("<I", image, 16)
    headers, at = [], HEADER
    for _ in range(count):
        (coordinate_format,) = struct.unpack_from("<H", image, at + 72)
        boxes = image[at + 74] != 0
        (block_size,) = struct.unpack_from("<Q", image, at + 136)
        headers.append(LayerHeader(coordinate_format, boxes, block_size))
        at += block_size
    return headers


def looks_like_image(image: memoryview) -> bool:
    """Whether the bytes start with the image magic: the usual way a wrong file
    shows itself, told apart here so the message can say so."""
    return len(image) >= HEADER and bytes(image[:16]) == MAGIC
