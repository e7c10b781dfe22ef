// A buffer-protocol view that is released when it goes out of scope, also
// when a helper raises (PythonErrorSet) while it is held.
#pragma once

#include <Python.h>

#include <cstddef>

#include "PythonErrors.h"

namespace norldb4py {

class BufferView {
public:
    BufferView() = default;
    ~BufferView() { release(); }

    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Requests a view with the given PyBUF_* flags; false (the exporter's
    // error pending) when the object refuses.
    bool tryAcquire(PyObject* object, int flags) {
        release();
        if (PyObject_GetBuffer(object, &m_view, flags) != 0) return false;
        m_held = true;
        return true;
    }

    // A simple (contiguous, read-only) view of any object with the buffer
    // protocol: TypeError "Expected a bufferable object (e.g., bytes,
    // bytearray)" without the protocol, "Failed to get buffer from object."
    // when the exporter refuses.
    void acquireBytes(PyObject* object) {
        acquireBytes(object, &m_view);
        m_held = true;
    }

    // The same into a view the caller releases.
    static void acquireBytes(PyObject* object, Py_buffer* view) {
        if (!PyObject_CheckBuffer(object))
            raise(PyExc_TypeError, "Expected a bufferable object (e.g., bytes, bytearray)");
        if (PyObject_GetBuffer(object, view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            raise(PyExc_TypeError, "Failed to get buffer from object.");
        }
    }

    // The same, raising `type` with `message` in place of the exporter's error.
    void acquire(PyObject* object, int flags, PyObject* type, const char* message) {
        if (!tryAcquire(object, flags)) {
            PyErr_Clear();
            raise(type, message);
        }
    }

    // ValueError "Destination buffer too small: need %zu bytes, got %zd
    // bytes" when the view holds fewer than `need` bytes.
    void requireLength(size_t need) {
        if (size() >= need) return;
        Py_ssize_t got = length();
        release();
        PyErr_Format(PyExc_ValueError, "Destination buffer too small: need %zu bytes, got %zd bytes", need, got);
        raisePending();
    }

    void release() {
        if (m_held) PyBuffer_Release(&m_view);
        m_held = false;
    }

    // Hands the view over to the caller, who releases it.
    Py_buffer detach() {
        m_held = false;
        return m_view;
    }

    void* data() const { return m_view.buf; }
    size_t size() const { return static_cast<size_t>(m_view.len); }
    Py_ssize_t length() const { return m_view.len; }
    Py_buffer& view() { return m_view; }

private:
    Py_buffer m_view{};
    bool m_held = false;
};

// Lets other threads run while a long piece of work touches no Python
// object (writing an image, copying bytes); attached again when it ends, also
// by an exception.
class DetachedFromInterpreter {
public:
    DetachedFromInterpreter() : m_state(PyEval_SaveThread()) {}
    ~DetachedFromInterpreter() { PyEval_RestoreThread(m_state); }

    DetachedFromInterpreter(const DetachedFromInterpreter&) = delete;
    DetachedFromInterpreter& operator=(const DetachedFromInterpreter&) = delete;

private:
    PyThreadState* m_state;
};

} // namespace norldb4py
