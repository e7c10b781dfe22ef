"""The side-by-side benchmarks' workloads P, L and G, in Python.

A port of bench/Workload.h that gives bit-identical arrays from the same seed
(bench/README.md, "The workload generator", defines both). splitmix64 is a
counter stepped by a constant, so its n-th output is a pure function of n:
every feature of a workload makes the same number of draws, which lets NumPy
compute all of them at once and the features in parallel. NumPy evaluates
lo + (hi - lo) * unit in IEEE double without fused multiply-adds, as the C++
side does.

    python bench/python/workload.py     checks the documented checksums
"""

import numpy as np

SEED = {"P": 1, "L": 2, "G": 3}
COUNT = {"P": 1_000_000, "L": 200_000, "G": 50_000}
LINE_VERTICES = 20
OUTER_VERTICES = 32
HOLE_VERTICES = 8
NAME_POOL = 5000
CHECKSUM = {"P": 0x86A9777812533B8F, "L": 0x9F85C4D35FB3CC4C, "G": 0xE6D50145900A7879}

_GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def splitmix64(seed, count):
    """The first count outputs of splitmix64 seeded with seed, as uint64."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + (np.arange(1, count + 1, dtype=np.uint64) * _GOLDEN)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def unit(z):
    return (z >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)


def uniform(z, lo, hi):
    return lo + (hi - lo) * unit(z)


def below(z, n):
    return (((z >> np.uint64(32)) * np.uint64(n)) >> np.uint64(32)).astype(np.uint32)


def name_pool():
    syllables = "ka lo mi ne ru sa ti vo ze ba do fe gu hi jo pe qu wa xi yu".split()
    endings = ["", " Road", " Lane", " Hill"]
    pool = []
    for j in range(NAME_POOL):
        s = syllables[j % 20] + syllables[(j // 20) % 20] + syllables[(j // 400) % 20]
        pool.append(s[0].upper() + s[1:] + endings[j % 4])
    return pool


def square_direction(k, n):
    """Direction k (0 <= k < 4n) on the boundary of [-1, 1]^2, counter-clockwise from (1, -1)."""
    side, t = k // n, 2.0 * (k % n) / n
    return [(1.0, -1.0 + t), (1.0 - t, 1.0), (-1.0, 1.0 - t), (-1.0 + t, -1.0)][side]


class Workload:
    """One workload as plain arrays, with the names of bench/Workload.h."""

    def __init__(self, name, ids, heights, name_of, part_first, vertex_first, xy):
        self.name = name
        self.feature_count = len(ids)
        self.ids, self.heights, self.name_of = ids, heights, name_of
        self.names = name_pool()
        self.part_first, self.vertex_first, self.xy = part_first, vertex_first, xy

    @property
    def vertex_count(self):
        return len(self.xy) // 2

    def checksum(self):
        """FNV-1a 64 over the little-endian bytes of the six arrays, in order."""
        h = 0xCBF29CE484222325
        for a in (self.ids, self.heights, self.name_of, self.part_first, self.vertex_first, self.xy):
            h = _fnv1a(h, a.astype(a.dtype.newbyteorder("<"), copy=False).tobytes())
        return h


def _fnv1a(h, data):
    # Sequential by nature, so a plain loop: some 15 s for the three workloads.
    prime, mask = 0x100000001B3, 0xFFFFFFFFFFFFFFFF
    for b in data:
        h = ((h ^ b) * prime) & mask
    return h


def _draws(kind, per_feature):
    z = splitmix64(SEED[kind], COUNT[kind] * per_feature).reshape(COUNT[kind], per_feature)
    heights = uniform(z[:, 0], 0.0, 100.0)
    name_of = below(z[:, 1], NAME_POOL)
    return z, heights, name_of


def make_points():
    z, heights, name_of = _draws("P", 4)
    n = COUNT["P"]
    xy = np.empty((n, 2))
    xy[:, 0] = uniform(z[:, 2], -180.0, 180.0)
    xy[:, 1] = uniform(z[:, 3], -90.0, 90.0)
    first = np.arange(n + 1, dtype=np.uint32)
    return Workload("P", np.arange(n, dtype=np.uint32), heights, name_of, first, first.copy(), xy.reshape(-1))


def make_lines():
    per = 2 + 2 + 2 + 2 * (LINE_VERTICES - 1)
    z, heights, name_of = _draws("L", per)
    n = COUNT["L"]
    x0 = uniform(z[:, 2], -180.0, 179.0)
    y0 = uniform(z[:, 3], -90.0, 89.0)
    x1, y1 = x0 + 1.0, y0 + 1.0
    xy = np.empty((n, LINE_VERTICES, 2))
    x = x0 + unit(z[:, 4])
    y = y0 + unit(z[:, 5])
    xy[:, 0, 0], xy[:, 0, 1] = x, y
    for v in range(1, LINE_VERTICES):
        x = x + uniform(z[:, 4 + 2 * v], -0.1, 0.1)
        y = y + uniform(z[:, 5 + 2 * v], -0.1, 0.1)
        x = np.where(x < x0, x0, x)
        x = np.where(x > x1, x1, x)
        y = np.where(y < y0, y0, y)
        y = np.where(y > y1, y1, y)
        xy[:, v, 0], xy[:, v, 1] = x, y
    part_first = np.arange(n + 1, dtype=np.uint32)
    vertex_first = np.arange(n + 1, dtype=np.uint32) * LINE_VERTICES
    return Workload("L", np.arange(n, dtype=np.uint32), heights, name_of, part_first, vertex_first, xy.reshape(-1))


def make_polygons():
    per = 2 + 2 + OUTER_VERTICES
    z, heights, name_of = _draws("G", per)
    n = COUNT["G"]
    cx = uniform(z[:, 2], -179.5, 179.5)
    cy = uniform(z[:, 3], -89.5, 89.5)
    outer = np.empty((n, OUTER_VERTICES + 1, 2))
    for k in range(OUTER_VERTICES):
        r = uniform(z[:, 4 + k], 0.2, 0.35)
        dx, dy = square_direction(k, OUTER_VERTICES // 4)
        outer[:, k, 0] = cx + r * dx
        outer[:, k, 1] = cy + r * dy
    outer[:, OUTER_VERTICES] = outer[:, 0]
    holed = np.arange(0, n, 4)
    hole = np.empty((len(holed), HOLE_VERTICES + 1, 2))
    for j, k in enumerate(range(HOLE_VERTICES - 1, -1, -1)):
        dx, dy = square_direction(k, HOLE_VERTICES // 4)
        hole[:, j, 0] = cx[holed] + 0.1 * dx
        hole[:, j, 1] = cy[holed] + 0.1 * dy
    hole[:, HOLE_VERTICES] = hole[:, 0]

    # Feature i: its outer ring, then its hole when i % 4 == 0.
    parts = np.where(np.arange(n) % 4 == 0, 2, 1)
    part_first = np.zeros(n + 1, np.uint32)
    np.cumsum(parts, out=part_first[1:])
    part_len = np.full(int(part_first[-1]), OUTER_VERTICES + 1, np.uint32)
    part_len[part_first[holed] + 1] = HOLE_VERTICES + 1
    vertex_first = np.zeros(len(part_len) + 1, np.uint32)
    np.cumsum(part_len, out=vertex_first[1:])
    xy = np.empty((int(vertex_first[-1]), 2))
    outer_at = vertex_first[part_first[:-1]].astype(np.int64)
    xy[(outer_at[:, None] + np.arange(OUTER_VERTICES + 1)).reshape(-1)] = outer.reshape(-1, 2)
    hole_at = vertex_first[part_first[holed] + 1].astype(np.int64)
    xy[(hole_at[:, None] + np.arange(HOLE_VERTICES + 1)).reshape(-1)] = hole.reshape(-1, 2)
    return Workload("G", np.arange(n, dtype=np.uint32), heights, name_of, part_first, vertex_first, xy.reshape(-1))


def make(kind):
    return {"P": make_points, "L": make_lines, "G": make_polygons}[kind]()


def main():
    import time

    for kind in "PLG":
        t0 = time.perf_counter()
        w = make(kind)
        t1 = time.perf_counter()
        h = w.checksum()
        print(
            "%s: %d features, %d vertices, checksum %016x (%s), made in %.2f s, checked in %.1f s"
            % (
                kind,
                w.feature_count,
                w.vertex_count,
                h,
                "ok" if h == CHECKSUM[kind] else "MISMATCH",
                t1 - t0,
                time.perf_counter() - t1,
            )
        )


if __name__ == "__main__":
    main()
