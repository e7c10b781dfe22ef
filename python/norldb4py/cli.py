"""The ``norldb`` command (also ``python -m norldb4py``).

    norldb info IMAGE                 layers, counts, types, fields, extent, CRS, sizes
    norldb convert SRC DST            any format pyogrio reads or writes <-> norldb, by extension
    norldb tiles SRC DIR --levels N   the tile pyramid the C++ tile cache reads
                                      (--workers N or --scheduler ADDRESS: on Dask)

Exit status: 0 done, 1 bad input (a one-line message on standard error), 2 wrong usage."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
import warnings
from collections.abc import Sequence

from . import _build
from ._version import __version__

IMAGE_SUFFIX = ".norldb"
# Conversions of more features than this show a progress bar on a terminal.
PROGRESS_THRESHOLD = 20000
# Formats that hold several layers in one file; for the others each layer gets a file of its own.
MULTI_LAYER_SUFFIXES = (".gpkg", ".sqlite", ".gdb")


class Progress:
    """A one-line progress bar on standard error, drawn at most ten times a second and only
    when standard error is a terminal (or `force`)."""

    def __init__(self, total: int, label: str, force: bool = False, stream=None):
        self.total = max(total, 1)
        self.label = label
        self.stream = stream or sys.stderr
        self.enabled = force or self.stream.isatty()
        self.start = self.last = time.perf_counter()
        self.done = 0
        self.drawn = -1

    def __call__(self, n: int = 1) -> None:
        self.done += n
        now = time.perf_counter()
        if self.enabled and (now - self.last >= 0.1 or self.done >= self.total):
            self.last = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        self.drawn = self.done
        share = min(self.done / self.total, 1.0)
        rate = self.done / max(now - self.start, 1e-9)
        self.stream.write(f"\r{self.label} [{'#' * int(share * 30):<30}] {self.done}/{self.total} {rate:,.0f}/s")
        self.stream.flush()

    def close(self) -> None:
        """Ends the bar's line (when it was drawn)."""
        if self.enabled and self.drawn >= 0:
            if self.drawn != self.done:
                self._draw(time.perf_counter())
            self.stream.write("\n")
            self.stream.flush()


class BadInput(Exception):
    """Input the command cannot use: reported in one line, exit status 1."""


# --------------------------------------------------------------------- info


def crs_label(crs: str | None) -> str:
    """A short name of a recorded CRS: its authority code and name where pyproj reads it."""
    if crs is None:
        return "none recorded"
    try:
        import pyproj

        parsed = pyproj.CRS.from_user_input(crs)
        authority = parsed.to_authority()
        return f"{authority[0]}:{authority[1]} ({parsed.name})" if authority else parsed.name
    except Exception:  # pyproj missing or the text unreadable: show what is there
        try:
            return str(json.loads(crs).get("name", crs[:60]))
        except (ValueError, AttributeError):
            return crs[:60]


def info(path: str, out=None) -> None:
    """Prints what an image holds: its layers with their counts, types, formats, sizes,
    extent, CRS and fields."""
    from .database import open as open_database

    out = out or sys.stdout
    with open_database(path) as db:
        print(f"{path}: {len(db)} layers, {db.nbytes:,} bytes", file=out)
        for layer in db:
            count = len(layer)
            kind = layer.geometry_type or "table"
            fmt = (
                f", {layer.coordinate_format}" + (" with boxes" if layer.boxes else "")
                if layer.coordinate_format
                else ""
            )
            per = f", {layer.nbytes / count:.1f} bytes per feature" if count else ""
            print(f"  {layer.name}: {kind}, {count:,} features{fmt}{per}", file=out)
            if layer.geometry_type is not None:
                minx, miny, maxx, maxy = layer.extent
                print(f"    extent: {minx:.10g} {miny:.10g} {maxx:.10g} {maxy:.10g}", file=out)
                print(f"    crs: {crs_label(layer.crs)}", file=out)
            fields = ", ".join(f"{name}:{kind}" for name, kind in layer.fields.items())
            print(f"    fields: {fields or 'none'}", file=out)


# ------------------------------------------------------------------ convert


def is_image(path: str) -> bool:
    """Whether a path names a norldb image (by its extension)."""
    return os.path.splitext(path)[1].lower() == IMAGE_SUFFIX


def split_by_kind(name: str, frame):
    """[(layer name, frame)]: a frame whose geometries are of one kind stays whole; a mixed
    one (GeoJSON often is) is split by kind, in the order the kinds first appear, rows
    without geometry going with the first."""
    import numpy as np
    import shapely

    kinds = {0: "points", 4: "points", 1: "lines", 5: "lines", 3: "polygons", 6: "polygons"}
    if not hasattr(frame, "geometry"):
        return [(name, frame)]
    ids = shapely.get_type_id(np.asarray(frame.geometry.array, dtype=object))
    labels = np.array([kinds.get(int(t), "other") if t >= 0 else "" for t in ids], dtype=object)
    order = list(dict.fromkeys(label for label in labels.tolist() if label))
    if len(order) <= 1:
        return [(name, frame)]
    labels[labels == ""] = order[0]
    return [(f"{name}_{label}", frame[labels == label].reset_index(drop=True)) for label in order]


def convert(
    src: str,
    dst: str,
    layers: Sequence[str] | None,
    coords: str,
    boxes: bool,
    on_invalid: str,
    progress: bool | None,
    log,
) -> list[tuple[str, str, int]]:
    """Converts; returns (layer, file, features) per layer written."""
    from . import frames

    if not is_image(src) and not is_image(dst):
        raise BadInput(f"one of SRC and DST must be a {IMAGE_SUFFIX} image")
    if not os.path.exists(src):
        raise BadInput(f"{src}: no such file or folder")
    if is_image(dst):
        sources = _read_sources(src, layers)
        total = sum(len(f) for _, f in sources)
        bar = (
            Progress(total, os.path.basename(dst)[:20], force=bool(progress))
            if progress or (progress is None and total >= PROGRESS_THRESHOLD)
            else None
        )
        try:
            frames.write_dataframes(dict(sources), dst, coords=coords, boxes=boxes, on_invalid=on_invalid, progress=bar)
        finally:
            if bar is not None:
                bar.close()
        return [(name, dst, len(f)) for name, f in sources]
    import pyogrio

    from .database import open as open_database

    written = []
    with open_database(src) as db:
        names = list(layers) if layers else db.layer_names
        for name in names:
            if name not in db:
                raise BadInput(f"{src} has no layer {name!r} (it has {', '.join(db.layer_names)})")
        suffix = os.path.splitext(dst)[1].lower()
        if os.path.exists(dst):
            os.remove(dst)  # a new file, not layers added to an old one
        for name in names:
            frame = frames.read_dataframe(db, name)
            path = dst
            if len(names) > 1 and suffix not in MULTI_LAYER_SUFFIXES:
                stem, ext = os.path.splitext(dst)
                path = f"{stem}_{name}{ext}"
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", "'crs' was not provided", UserWarning)
                # Each geometry keeps its type (single or multi), as it came in.
                pyogrio.write_dataframe(frame, path, layer=name, promote_to_multi=False)
            written.append((name, path, len(frame)))
    return written


def _read_sources(src: str, layers: Sequence[str] | None):
    import pyogrio

    available = [str(n) for n, _ in pyogrio.list_layers(src)]
    chosen = list(layers) if layers else available
    for name in chosen:
        if name not in available:
            raise BadInput(f"{src} has no layer {name!r} (it has {', '.join(available)})")
    sources = []
    for name in chosen:
        frame = pyogrio.read_dataframe(src, layer=name, use_arrow=True)
        sources.extend(split_by_kind(name, frame))
    return sources


# -------------------------------------------------------------------- parser


def parser() -> argparse.ArgumentParser:
    """The command line's parser."""
    p = argparse.ArgumentParser(prog="norldb", description="Look into, convert and cut norldb images.")
    p.add_argument("--version", action="version", version=f"norldb {__version__}")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    c = commands.add_parser("info", help="layers, counts, geometry types, fields, extent, CRS, bytes per feature")
    c.add_argument("image", help="a norldb image")

    c = commands.add_parser(
        "convert",
        help="any format pyogrio reads or writes <-> norldb (by the file extension)",
        description="Converts between a .norldb image and any format pyogrio reads or writes, told apart by the "
        "file extension (.gpkg, .fgb, .geojson, .shp, ...). Columns keep their names, dtypes and nulls, the "
        "geometry its CRS; a mixed layer (GeoJSON) becomes one layer per geometry kind.",
    )
    c.add_argument("src", help="the file or folder to read")
    c.add_argument("dst", help="the file to write (replaced when it exists)")
    c.add_argument("--layer", action="append", help="layer to convert (repeatable; default: all)")
    c.add_argument(
        "--coords",
        choices=sorted(_build.COORDINATE_FORMATS),
        default="tx24",
        help="coordinate format of an image written: f64 exact, f32, or 16/24/32-bit codes over the layer extent (default tx24)",
    )
    c.add_argument("--no-boxes", dest="boxes", action="store_false", help="no 16-bit box before every line and polygon")
    c.add_argument(
        "--skip-invalid",
        dest="on_invalid",
        action="store_const",
        const="skip",
        default="raise",
        help="store what the format cannot hold (multi-points, collections, huge parts, 64-bit integers) as rows without it, with a warning, instead of stopping",
    )
    bar = c.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress", dest="progress", action="store_true", default=None, help="always show the progress bar"
    )
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")

    c = commands.add_parser(
        "tiles",
        help="cut a source into the tile pyramid the C++ tile cache reads",
        description="Cuts a norldb image, a file pyogrio reads or GeoParquet (a file or a folder of files) into "
        "levels 0 to N of tiles, one image per tile, and the list tiles.txt (docs/tile-cache.md). Runs in this "
        "process unless --scheduler or --workers puts it on Dask (docs/scaling.md).",
    )
    c.add_argument("src", help="a norldb image, a file pyogrio reads, or a GeoParquet file or folder")
    c.add_argument("dir", help="folder (or fsspec URL) for the tiles and tiles.txt")
    c.add_argument("--levels", type=int, required=True, help="finest level N (0 to 31): levels 0..N")
    c.add_argument(
        "--coords",
        choices=sorted(_build.COORDINATE_FORMATS),
        default="tx16",
        help="coordinate format of the tiles (default tx16)",
    )
    c.add_argument("--time", type=float, default=0.0, help="time value of every tile (newer wins)")
    c.add_argument(
        "--extent",
        type=float,
        nargs=4,
        metavar=("MINX", "MINY", "MAXX", "MAXY"),
        help="area of the pyramid (default: the source's extent)",
    )
    c.add_argument("--layer", help="the layer of a file pyogrio reads (default: all)")
    c.add_argument(
        "--partitions",
        type=int,
        help="parts the source is read in (default: about 250,000 features each; GeoParquet by row groups)",
    )
    c.add_argument(
        "--min-size",
        type=float,
        default=None,
        metavar="UNITS",
        help="above the last level, leave out lines and polygons smaller than this (a tile is 512 units across; "
        "default 1)",
    )
    c.add_argument(
        "--max-features",
        type=int,
        default=None,
        metavar="N",
        help="above the last level, keep the N largest features per layer of a tile (default 50000; 0: all)",
    )
    where = c.add_mutually_exclusive_group()
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler (tcp://host:8786)"
    )
    where.add_argument(
        "--workers", type=int, metavar="N", help="run on a Dask cluster of N worker processes on this machine"
    )
    bar = c.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress", dest="progress", action="store_true", default=None, help="always show the progress bar"
    )
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    return p


def _run(args) -> None:
    if args.command == "info":
        info(args.image)
    elif args.command == "convert":
        start = time.perf_counter()

        def log(message: str) -> None:
            print(message, file=sys.stderr)

        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = lambda message, *rest: log(f"norldb: warning: {message}")
            written = convert(
                args.src, args.dst, args.layer, args.coords, args.boxes, args.on_invalid, args.progress, log
            )
        for name, path, count in written:
            print(f"{path}: layer {name}, {count:,} features")
        print(f"done in {time.perf_counter() - start:.2f} s")
    else:
        from . import tiles

        start = time.perf_counter()
        client = args.scheduler or args.workers
        progress = args.progress if args.progress is not None else sys.stderr.isatty()
        written = tiles.cut(
            args.src,
            args.dir,
            args.levels,
            args.coords,
            args.time,
            args.extent,
            progress,
            layer=args.layer,
            partitions=args.partitions,
            client=client,
            min_size=tiles.MIN_SIZE if args.min_size is None else args.min_size,
            max_features=tiles.MAX_FEATURES if args.max_features is None else (args.max_features or None),
        )
        for level in range(args.levels + 1):
            at = [t for t in written if t.tile.level == level]
            print(
                f"level {level}: {len(at):5} tiles of {4**level:6}, {sum(t.nbytes for t in at):11,} bytes, {sum(t.features for t in at):8} features"
            )
        print(
            f"{len(written)} tiles in {args.dir} ({time.perf_counter() - start:.2f} s), list: {args.dir.rstrip('/')}/tiles.txt"
        )


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status."""
    p = parser()
    args = p.parse_args(argv)  # exits with status 2 on wrong usage
    if args.command == "tiles" and not 0 <= args.levels <= 31:
        p.error("--levels must be 0 to 31")
    if args.command == "tiles" and (args.partitions or 1) < 1:
        p.error("--partitions must be at least 1")
    if args.command == "tiles" and args.workers is not None and args.workers < 1:
        p.error("--workers must be at least 1")
    if args.command == "tiles" and args.min_size is not None and not args.min_size >= 0:
        p.error("--min-size must be at least 0")
    if args.command == "tiles" and args.max_features is not None and args.max_features < 0:
        p.error("--max-features must be at least 0")
    try:
        _run(args)
    except BadInput as e:
        return _fail(str(e))
    except KeyError as e:
        return _fail(str(e.args[0]) if e.args else "no such key")
    except (ValueError, OSError, ImportError) as e:
        return _fail(str(e))
    except RuntimeError as e:
        if type(e).__module__.startswith("pyogrio"):  # pyogrio's errors for unreadable or unwritable data
            return _fail(str(e))
        raise
    return 0


def _fail(message: str) -> int:
    print(f"norldb: {message.splitlines()[0] if message else 'failed'}", file=sys.stderr)
    return 1
