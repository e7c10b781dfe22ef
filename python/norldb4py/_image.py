"""What the reader does not report but the image holds: the size of each
layer's block (for `Layer.nbytes`), read from an image that `load` has
already accepted (so every layer header lies inside it; see
docs/file-format.md), and the magic a wrong file lacks."""

from __future__ import annotations

import struct

MAGIC = b"NORLVectorDB0.1\0"
HEADER = 20
LAYER_HEADER = 144
# Where a layer header keeps the size of its block.
BLOCK_SIZE_AT = 136


def block_sizes(image: memoryview) -> list[int]:
    """The size in bytes of every layer's block of an accepted image, in layer order."""
    (count,) = struct.unpack_from("<I", image, 16)
    sizes, at = [], HEADER
    for _ in range(count):
        (size,) = struct.unpack_from("<Q", image, at + BLOCK_SIZE_AT)
        sizes.append(size)
        at += size
    return sizes


def looks_like_image(image: memoryview) -> bool:
    """Whether the bytes start with the image magic: the usual way a wrong file
    shows itself, told apart here so the message can say so."""
    return len(image) >= HEADER and bytes(image[:16]) == MAGIC
