// Write streams and image posting over Python buffers.
#pragma once

#include <Python.h>

#include <norldb/NorlVectorDbBuild.h>

namespace norldb4py {

// A fixed-buffer stream over a writable buffer. The stream holds the buffer
// view until it is destroyed, so the object stays alive and a bytearray
// cannot be resized under it. TypeError "Expected a bufferable object (e.g.,
// bytes, bytearray)" without the buffer protocol, "destination buffer must be
// writable" for a read-only one.
ky::FixedBufferWriteStream* newBufferWriteStream(PyObject* buffer);

// stream->write over the bytes of any object with the buffer protocol.
void writeBufferTo(ky::WriteStream* stream, PyObject* data);

// A bytes copy of the stream's content.
PyObject* memoryStreamBytes(const ky::MemoryStream* stream);

// Posts the image into the first byteLength() bytes of a writable buffer,
// detached from the interpreter while the image is written; returns the image
// length.
size_t postIntoBuffer(ky::NorlVectorDbBuild* builder, PyObject* destination);

} // namespace norldb4py
