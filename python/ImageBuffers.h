// Databases that read an image out of a Python buffer, and the guard that
// keeps read-only buffers unchanged.
#pragma once

#include <Python.h>

#include <norldb/NorlVectorDb.h>

namespace norldb4py {

// Loads a database over the bytes of any object with the buffer protocol,
// without copying them. The database keeps the object's buffer view until it
// is destroyed, so the object stays alive and a bytearray cannot be resized
// under it. The image of a read-only buffer (bytes, a read-only memoryview)
// is recorded as such: writes into it are refused. Returns null when the
// bytes hold no valid image; raises (PythonErrorSet) when `source` is no
// buffer.
ky::NorlVectorDb* loadImageFromBuffer(PyObject* source);

// True when `address` lies inside the image of a database loaded from a
// read-only buffer.
bool isInReadOnlyImage(const void* address);

// Raises TypeError when `address` lies inside such an image.
void refuseWriteIntoReadOnlyImage(const void* address);

// Raises ValueError for a chunk_data_t that claims bytes at a null address
// (its attributes are settable from Python).
void requireChunkData(const ky::chunk_data_t& chunk);

} // namespace norldb4py
