"""Cost of one call through the class layer against the flat function under it.

A method of a norldb4py.core class forwards to a flat function of the
extension (KyLayerTable.get_field_as_int is _norldb4py.KyLayerTable_get_field_as_int
with the instance as argument 1). The flat function is timed here as a caller
that already holds the pointer object would use it: given `obj.this`. The
difference is what the class layer adds per call: binding the method and
finding the pointer object of the instance.

Calls timed, each on a small layer in memory:

  reader     KyLayerTable.get_field_as_int(0) on the row under the cursor
  float      KyLayerTableBuild.set_field(0, 1.5): the overloaded setter with a double
  numpy      the same with np.float32(1.5), and set_field_cstring(2, "x") ...
  string     KyLayerTableBuild.set_field_cstring(2, "a name")
  proxy      KyDatabase.get_layer(0): returns a new KyLayerTable (with its lease)

Usage: python bench/python/bench_call_cost.py [calls per round] [rounds]
Prints nanoseconds per call (the best round) and the ratio class / flat.
"""

import sys
import time
import timeit

import numpy as np
from norldb4py import core
from norldb4py.core import _norldb4py as flat


def make_database():
    b = core.KyDatabaseBuild()
    b.begin("bench")
    layer = b.create_layer_begin("rows")
    layer.set_geometry_type(core.gtPoint, core.cfF32)
    layer.set_extent(0, 0, 1, 1)
    layer.add_field("id", core.ftU32)
    layer.add_field("value", core.ftF64)
    layer.add_field("name", core.ftSTR)
    for i in range(8):
        layer.add_feature_begin()
        layer.set_field(0, i)
        layer.set_field(1, i * 0.5)
        layer.set_field_cstring(2, "name %d" % i)
        layer.add_feature_end()
    b.create_layer_end()
    stream = core.KyMemoryStream()
    b.post(stream)
    image = stream.get_bytes()
    db = core.KyDatabase.load_xbuffer(image)
    db.this.acquire()
    return db, image


def make_layer_builder():
    b = core.KyDatabaseBuild()
    b.begin("bench")
    layer = b.create_layer_begin("rows")
    layer.set_geometry_type(core.gtPoint, core.cfF32)
    layer.add_field("id", core.ftU32)
    layer.add_field("value", core.ftF64)
    layer.add_field("name", core.ftSTR)
    layer.add_feature_begin()
    return b, layer


def best_ns(statements, namespace, number, rounds):
    """The best round of each statement, in ns of this thread's CPU time per
    call. The rounds of the statements alternate, so that a machine busy for a
    while slows them alike."""
    timers = [timeit.Timer(statement, timer=time.thread_time, globals=namespace) for statement in statements]
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [seconds / number * 1e9 for seconds in best]


def main():
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    db, image = make_database()
    L = db.get_layer(0)
    L.rewind()
    L.next()
    b, LB = make_layer_builder()
    ns = {
        "flat": flat,
        "np": np,
        "db": db,
        "L": L,
        "LB": LB,
        "db_this": db.this,
        "L_this": L.this,
        "LB_this": LB.this,
        "f32": np.float32(1.5),
    }
    cases = [
        ("reader get_field_as_int", "L.get_field_as_int(0)", "flat.KyLayerTable_get_field_as_int(L_this, 0)"),
        ("reader get_feature_count", "L.get_feature_count()", "flat.KyLayerTable_get_feature_count(L_this)"),
        ("builder set_field(f, 1.5)", "LB.set_field(1, 1.5)", "flat.KyLayerTableBuild_set_field(LB_this, 1, 1.5)"),
        ("builder set_field(f, 7)", "LB.set_field(0, 7)", "flat.KyLayerTableBuild_set_field(LB_this, 0, 7)"),
        (
            "builder set_field(f, np.float32)",
            "LB.set_field(1, f32)",
            "flat.KyLayerTableBuild_set_field(LB_this, 1, f32)",
        ),
        (
            "builder set_field_cstring(f, str)",
            "LB.set_field_cstring(2, 'a name')",
            "flat.KyLayerTableBuild_set_field_cstring(LB_this, 2, 'a name')",
        ),
        (
            "builder set_field(f, str)",
            "LB.set_field(2, 'a name')",
            "flat.KyLayerTableBuild_set_field(LB_this, 2, 'a name')",
        ),
        ("database get_layer (proxy)", "db.get_layer(0)", "flat.KyDatabase_get_layer(db_this, 0)"),
    ]
    print("%-34s %10s %10s %7s" % ("call", "class ns", "flat ns", "ratio"))
    for name, method, function in cases:
        try:
            class_ns, flat_ns = best_ns([method, function], ns, number, rounds)
        except TypeError as error:
            print("%-34s %10s   (%s)" % (name, "refused", str(error).splitlines()[0]))
            continue
        print("%-34s %10.0f %10.0f %7.2f" % (name, class_ns, flat_ns, class_ns / flat_ns))
    del L, LB
    b.create_layer_end()


if __name__ == "__main__":
    main()
