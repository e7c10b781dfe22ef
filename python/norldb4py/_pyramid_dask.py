"""The tile pyramid on Dask: each source partition read and assigned to tiles
on a worker (`tiles.records`; a tile above the last level gets at most the
grid's `max_features` per layer from each partition), the records shuffled by
tile key (Dask's own shuffle: peer to peer on a distributed cluster, which
spills to disk rather than hold the whole), and every shuffled partition's
tiles built and written on the worker that holds it (`tiles.build_records`,
which keeps each tile's own selection of what arrived). Only the list of
tiles written comes back to the caller."""

from __future__ import annotations

import contextlib
import copy
import logging
import sys
from typing import Any

from . import tiles
from ._optional import DASK_EXTRA, require


@contextlib.contextmanager
def connect(client: Any):
    """The `distributed.Client` for a Client, a scheduler address or a number of local
    worker processes (a LocalCluster made here), made the current one; what was made here
    is closed at the end."""
    client, owned = _client(client)
    try:
        with client.as_current():
            yield client
    finally:
        for thing in owned:
            thing.close()


def _client(client: Any):
    """(client, what to close afterwards) for a Client, an address or a number of local
    worker processes."""
    distributed = require("distributed", "a tile pyramid on a cluster", extra=DASK_EXTRA)
    if isinstance(client, bool):
        raise TypeError("client must be a distributed.Client, a scheduler address or a number of workers")
    if isinstance(client, int):
        if client < 1:
            raise ValueError(f"a local cluster needs at least 1 worker, not {client}")
        cluster = distributed.LocalCluster(
            n_workers=client,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        )
        made = distributed.Client(cluster)
        return made, [made, cluster]
    if isinstance(client, str):
        made = distributed.Client(client)
        return made, [made]
    return client, []


def _assign(source, k: int, grid: tiles.Grid):
    return tiles.records(source.read(k), grid)


def _assign_partition(part, source, k: int, grid: tiles.Grid):
    from ._pyramid_sources import layer_of_partition

    return tiles.records([layer_of_partition(part, source.schema[0], source.geometry, k)], grid)


def cut(source, grid: tiles.Grid, output: tiles.Output, coords: str, client: Any, shuffle_partitions, progress):
    """Runs the cut on a cluster (a `distributed.Client`, see `connect`); returns the
    summary of the tiles written (key, bytes, features), as `tiles.build_records` gives it."""
    purpose = "a tile pyramid on a cluster"
    distributed = require("distributed", purpose, extra=DASK_EXTRA)
    dask = require("dask", purpose, extra=DASK_EXTRA)
    dd = require("dask.dataframe", purpose, extra=DASK_EXTRA)
    pd = require("pandas", purpose)

    from ._pyramid_sources import DaskSource

    meta = tiles.records_meta(source.schema)
    if isinstance(source, DaskSource):
        # The partitions travel as the graph's own inputs, the source without them.
        slim = copy.copy(source)
        slim.frame = None
        parts = [
            dask.delayed(_assign_partition, pure=True)(part, slim, k, grid)
            for k, part in enumerate(source.frame.to_delayed())
        ]
    else:
        shared = dask.delayed(source, pure=True, traverse=False)
        parts = [dask.delayed(_assign, pure=True)(shared, k, grid) for k in range(source.partition_count)]
    records = dd.from_delayed(parts, meta=meta, verify_meta=False)
    groups = shuffle_partitions or max(1, len(parts))
    shuffled = records.shuffle(on="tile", npartitions=groups)
    summary_meta = pd.DataFrame({name: pd.Series(dtype="int64") for name in ("tile", "nbytes", "features")})
    built = shuffled.map_partitions(tiles.build_records, source.schema, grid, output.url, coords, meta=summary_meta)
    futures = client.compute(built.to_delayed())
    if progress is True:
        if client.dashboard_link:
            print(f"Dask dashboard: {client.dashboard_link}", file=sys.stderr)
        # Dask's own bar, on standard error beside the command's other messages.
        with contextlib.redirect_stdout(sys.stderr):
            distributed.progress(futures, multi=False)
    elif callable(progress):
        done = 0
        for _ in distributed.as_completed(futures):
            done += 1
            progress("tile groups", done, len(futures))
    frames = client.gather(futures)
    return pd.concat(frames, ignore_index=True) if frames else summary_meta
