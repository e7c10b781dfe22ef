#include "StreamBuffers.h"

#include <cstring>
#include <memory>
#include <vector>

#include "BufferView.h"
#include "Ownership.h"
#include "PythonErrors.h"

namespace norldb4py {
namespace {

// A fixed-buffer stream that owns the buffer view it writes into.
class PythonBufferWriteStream : public ky::FixedBufferWriteStream {
public:
    explicit PythonBufferWriteStream(const Py_buffer& view)
        : ky::FixedBufferWriteStream(view.buf, static_cast<size_t>(view.len)), m_view(view) {}

    // Destroyed from Python code (the destroy function), so attached.
    ~PythonBufferWriteStream() override { PyBuffer_Release(&m_view); }

    // Bytes that come from the stream's own buffer (a view of the same
    // bytearray) are copied aside first: the plain copy into the buffer is
    // not defined for overlapping ranges.
    void write(void* data, size_t len) override {
        const unsigned char* from = static_cast<const unsigned char*>(data);
        const unsigned char* begin = static_cast<const unsigned char*>(m_view.buf);
        const unsigned char* end = begin + m_view.len;
        if (len && from < end && begin < from + len) {
            std::vector<unsigned char> copy(from, from + len);
            ky::FixedBufferWriteStream::write(copy.data(), len);
            return;
        }
        ky::FixedBufferWriteStream::write(data, len);
    }

private:
    Py_buffer m_view;
};

} // namespace

ky::FixedBufferWriteStream* newBufferWriteStream(PyObject* buffer) {
    if (!PyObject_CheckBuffer(buffer)) raise(PyExc_TypeError, "Expected a bufferable object (e.g., bytes, bytearray)");
    BufferView view;
    if (!view.tryAcquire(buffer, PyBUF_WRITABLE)) {
        PyErr_Clear();
        // Readable but not writable, or no contiguous view at all.
        bool readable = view.tryAcquire(buffer, PyBUF_SIMPLE);
        if (!readable) PyErr_Clear();
        raise(PyExc_TypeError, readable ? "destination buffer must be writable" : "Failed to get buffer from object.");
    }
    std::unique_ptr<PythonBufferWriteStream> stream(new PythonBufferWriteStream(view.view()));
    view.detach();
    return stream.release();
}

void writeBufferTo(ky::WriteStream* stream, PyObject* data) {
    // A memory stream may move its content to grow.
    refuseWhileLeased(stream, "KyMemoryStream", "write into");
    BufferView view;
    view.acquireBytes(data);
    stream->write(view.data(), view.size());
}

PyObject* memoryStreamBytes(const ky::MemoryStream* stream) {
    ky::chunk_data_t content = stream->data();
    if (content.size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content.pdata),
                                     static_cast<Py_ssize_t>(content.size));
}

size_t postIntoBuffer(ky::NorlVectorDbBuild* builder, PyObject* destination) {
    BufferView view;
    view.acquire(destination, PyBUF_WRITABLE, PyExc_TypeError, "destination buffer must be writable");
    size_t length = builder->byteLength();
    view.requireLength(length);
    size_t written;
    {
        DetachedFromInterpreter detached;
        written = builder->postToBuffer(view.data(), view.size());
    }
    view.release();
    if (written != length) raise(PyExc_RuntimeError, "NorlDB final backing write failed");
    return length;
}

} // namespace norldb4py
