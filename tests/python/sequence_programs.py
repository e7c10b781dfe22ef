"""Short programs over the public methods, for the sequence test
(test_sequences.py): each creates objects, derives objects from them (layers,
features, references, views, arrays, layer builders, points), frees, resets
and rewrites them in any order, reads whatever is left, and sometimes lets a
second thread make one mutating call while a call that runs without the
interpreter works on the same objects. Every call must return or raise an
Exception (SystemError counts as a fault); a read of freed or foreign memory
crashes the child that runs the programs, or is caught by the debug
allocator it runs under.

Run as ``python sequence_programs.py COUNT``: the programs are drawn from a
seeded generator, so a run repeats the same programs. Before each step the
child writes the step to the file named by NORLDB_SEQUENCE_TRACE (when set),
so that the parent can show the program that crashed.
"""

import gc
import os
import random
import sys
import tempfile
import threading

import numpy as np
from conftest import build_sample
from norldb4py import core

flat = core._norldb4py
TRACE = os.environ.get("NORLDB_SEQUENCE_TRACE")
IMAGE = build_sample()


def trace(line):
    if TRACE:
        with open(TRACE, "a") as f:
            f.write(line + "\n")


def sample_builder():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("t")
    layer.set_geometry_type(core.gtPoint, core.cfF64)
    layer.add_field("n", core.ftU32)
    for i in range(50):
        layer.add_feature_begin()
        layer.set_geometry_wkt("POINT(%d 1)" % i)
        layer.set_field(0, i)
        layer.add_feature_end()
    b.create_layer_end()
    return b, layer


class Program:
    """The objects of one program, by kind, and the steps that use them."""

    def __init__(self, rng, path):
        self.rng = rng
        self.path = path
        self.objects = []  # (kind, object)

    def pick(self, *kinds):
        found = [i for i, (kind, _) in enumerate(self.objects) if not kinds or kind in kinds]
        return self.rng.choice(found) if found else None

    def add(self, kind, obj):
        if obj is not None:
            self.objects.append((kind, obj))

    # ---- create ----

    def create(self):
        what = self.rng.choice(
            ["bytes db", "bytearray db", "file db", "builder", "stream", "collector", "box", "final"]
        )
        trace("create " + what)
        if what.endswith("db"):
            source = {"bytes db": bytes, "bytearray db": bytearray}.get(what)
            db = core.KyDatabase.load(self.path) if source is None else core.KyDatabase.load_xbuffer(source(IMAGE))
            if self.rng.random() < 0.5:
                db.this.acquire()
            self.add("db", db)
        elif what == "builder":
            b, layer = sample_builder()
            self.add("builder", b)
            self.add("layer builder", layer)
        elif what == "stream":
            stream = core.KyMemoryStream()
            stream.write(IMAGE)
            self.add("stream", stream)
        elif what == "collector":
            self.add("collector", core.GeometryUtils())
        elif what == "box":
            self.add("box", core.aabbox_t.make(0, 0, 3, 4))
        else:
            resource = core.KyHeapFinalBackingResource()
            if self.rng.random() < 0.5:
                self.add("allocation", sample_builder()[0].post_to_final_backing(resource))
            else:
                self.add("allocation", resource._allocate_for_context(64))

    # ---- derive ----

    DERIVATIONS = {
        "db": [
            ("get_layer", lambda o, r: ("layer", o.get_layer(r.randrange(4)))),
            ("buffer", lambda o, r: ("view", o.buffer())),
            ("tryGetFeature", lambda o, r: ("feature", o.tryGetFeature(core.KyFeatureRef.make(0, r.randrange(3))))),
        ],
        "layer": [
            ("tryGetFeature", lambda o, r: ("feature", o.tryGetFeature(r.randrange(3)))),
            ("get_field_as_string_view", lambda o, r: (o.next(), ("view", o.get_field_as_string_view(1)))[1]),
            ("get_geometry_like_chunk", lambda o, r: (o.next(), ("view", o.get_geometry_like_chunk()))[1]),
            ("get_string_column_data", lambda o, r: ("view", o.get_string_column_data(0))),
            ("get_field_as_ref", lambda o, r: (o.next(), ("reference", o.get_field_as_ref(3)))[1]),
        ],
        "feature": [
            ("get_field_as_ref", lambda o, r: ("reference", o.get_field_as_ref(3))),
            ("get_field_list_ref_at", lambda o, r: ("reference", o.get_field_list_ref_at(6, 0))),
            ("get_field_as_list_view", lambda o, r: ("view", o.get_field_as_list_view(6))),
            ("layer", lambda o, r: ("layer", o.layer())),
        ],
        "view": [
            ("as_array", lambda o, r: ("array", o.as_array(np.uint8))),
            ("pdata", lambda o, r: ("address", o.pdata)),
        ],
        "stream": [("data", lambda o, r: ("view", o.data()))],
        "builder": [("create_layer_begin", lambda o, r: ("layer builder", o.create_layer_begin("x")))],
        "layer builder": [
            ("create_feature_ref", lambda o, r: ("builder reference", o.create_feature_ref(r.randrange(3))))
        ],
        "box": [("maxEdge", lambda o, r: ("point", o.maxEdge)), ("minEdge", lambda o, r: ("point", o.minEdge))],
        "collector": [
            ("point", lambda o, r: ("point", o.point)),
            ("get_point_at", lambda o, r: ("point", o.get_point_at(0))),
        ],
        "allocation": [
            ("_readonly_buffer", lambda o, r: ("memoryview", o._readonly_buffer())),
            ("_writable_buffer", lambda o, r: ("memoryview", o._writable_buffer())),
        ],
        "memoryview": [
            ("load_xbuffer", lambda o, r: ("db", core.KyDatabase.load_xbuffer(o))),
            ("numpy", lambda o, r: ("array", np.frombuffer(o, np.uint8))),
        ],
    }

    def derive(self):
        i = self.pick(*self.DERIVATIONS)
        if i is None:
            return
        kind, obj = self.objects[i]
        name, derivation = self.rng.choice(self.DERIVATIONS[kind])
        trace("derive %s.%s" % (kind, name))
        self.add(*derivation(obj, self.rng))

    # ---- free, reset and rewrite ----

    def free(self):
        i = self.pick()
        if i is None:
            return
        kind, obj = self.objects[i]
        how = self.rng.choice(["drop", "destroy", "collect"])
        trace("free %s (%s)" % (kind, how))
        if how == "drop":
            del self.objects[i]
            del obj
        elif how == "destroy":
            destroy = getattr(flat, "delete_" + type(obj).__name__, None)
            if destroy is not None:
                destroy(obj)
        else:
            gc.collect()

    MUTATIONS = {
        "stream": [
            ("reset", lambda o: o.reset()),
            ("write", lambda o: o.write(b"x" * 5000)),
            ("post into", lambda o: sample_builder()[0].post(o)),
        ],
        "allocation": [("rollback", lambda o: o.rollback()), ("commit", lambda o: o.commit(8))],
        "builder": [("truncate", lambda o: o.truncate("t", 2)), ("add_feature", lambda o: o.add_feature_begin())],
        "layer builder": [("push_from_dict", lambda o: o.push_from_dict({}, [], NONE, [], NONE))],
        "feature": [("set_field", lambda o: o.set_field(0, 3))],
        "reference": [("set ifeature", lambda o: setattr(o, "ifeature", 1))],
        "collector": [("begin", lambda o: o.begin(None))],
        "db": [("destroy", lambda o: flat.delete_KyDatabase(o))],
    }

    def mutate(self):
        i = self.pick(*self.MUTATIONS)
        if i is None:
            return None
        kind, obj = self.objects[i]
        name, mutation = self.rng.choice(self.MUTATIONS[kind])
        trace("mutate %s.%s" % (kind, name))
        return lambda: mutation(obj)

    # ---- read ----

    READS = {
        "db": lambda o: (o.get_layer_count(), o.buffer().to_bytes()),
        "layer": lambda o: (o.rewind(), o.next(), o.get_field_as_string(1), o.get_points(), o.get_strings(1)),
        "feature": lambda o: (o.get_field_as_float(4), o.get_field_as_string(1), o.get_fields_as_doubles(IDS)),
        "reference": lambda o: (o.ilayer, o.ifeature, o.decodeIFeature()),
        "builder reference": lambda o: (o.ilayer, o.decodeIFeature()),
        "view": lambda o: (o.size, o.to_bytes()),
        "array": lambda o: int(o.sum()),
        "stream": lambda o: o.get_bytes(),
        "builder": lambda o: o.byte_length(),
        "layer builder": lambda o: (o.name(), o.byte_length()),
        "point": lambda o: (o.x, o.y),
        "box": lambda o: (o.width(), o.maxEdge.x),
        "collector": lambda o: (o.np(), o.get_points_array()),
        "allocation": lambda o: (o.size(), o.committed(), o.to_bytes()),
        "memoryview": lambda o: bytes(o),
        "address": lambda o: flat.get_swig_ptr_as_long(o),
    }

    def read(self):
        i = self.pick()
        if i is None:
            return
        kind, obj = self.objects[i]
        trace("read " + kind)
        if kind in self.READS:
            self.READS[kind](obj)

    # ---- a second thread ----

    def released_call(self):
        """A call that runs without the interpreter, on an object of the program."""
        i = self.pick("view", "builder")
        if i is None or self.rng.random() < 0.2:
            trace("load the image file")
            return lambda: core.KyDatabase.load(self.path)
        kind, obj = self.objects[i]
        trace("%s in a thread" % ("copy_to_buffer" if kind == "view" else "post_into_buffer"))
        if kind == "view":
            target = bytearray(obj.size)
            return lambda: obj.copy_to_buffer(target)
        target = bytearray(obj.byte_length() + 100000)
        return lambda: obj.post_into_buffer(target)

    def concurrently(self):
        work = self.released_call()
        other = self.mutate() or (lambda: None)

        def repeat():
            for _ in range(20):
                attempt(work)

        worker = threading.Thread(target=repeat)
        worker.start()
        attempt(other)
        worker.join()

    def step(self):
        op = self.rng.choice([self.create, self.create, self.derive, self.derive, self.derive, self.free, self.read])
        op() if self.rng.random() < 0.85 else None
        if self.rng.random() < 0.15:
            mutation = self.mutate()
            if mutation:
                mutation()
        if self.rng.random() < 0.08:
            self.concurrently()


NONE = np.zeros(0, np.uint32)
IDS = np.array([0, 4], np.uint32)


def attempt(call):
    try:
        call()
    except SystemError:
        raise
    except Exception:
        pass


def main(count):
    directory = tempfile.mkdtemp(prefix="norldb-sequences-")
    path = os.path.join(directory, "sample.norldb")
    with open(path, "wb") as f:
        f.write(IMAGE)
    for number in range(count):
        rng = random.Random(number)
        trace("== program %d" % number)
        program = Program(rng, path)
        for _ in range(rng.randint(3, 10)):
            attempt(program.step)
            # Every step reads something of what is left.
            attempt(program.read)
        del program
        gc.collect()
    print("sequences: %d programs" % count)


if __name__ == "__main__":
    main(int(sys.argv[1]))
