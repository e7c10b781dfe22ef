// Databases that read an image out of a Python buffer, and the guard before
// in-place writes into an image: read-only buffers stay unchanged, and bytes
// being copied stay as they are until the copy ends.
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

// Raises TypeError when `address` lies inside such an image, and
// RuntimeError while another thread copies the bytes at `address`: the test
// before every in-place write into an image.
void refuseWriteIntoImage(const void* address);

// Marks `size` bytes at `data` as being copied for the scope's life (a copy
// that runs without the interpreter), so that in-place writes wait for it.
class CopyingRange {
public:
    CopyingRange(const void* data, size_t size);
    ~CopyingRange();

    CopyingRange(const CopyingRange&) = delete;
    CopyingRange& operator=(const CopyingRange&) = delete;

private:
    const unsigned char* m_begin;
};

// Raises ValueError for a chunk_data_t that claims bytes at a null address
// (a defence: its attributes are read-only from Python, and the core gives
// no such view).
void requireChunkData(const ky::chunk_data_t& chunk);

} // namespace norldb4py
