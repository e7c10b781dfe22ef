// Owning one reference to a Python object in the hand-written parts of the
// binding, so that every path out of a scope (a return, a raised error) drops it.
#pragma once

#include <Python.h>

namespace norldb4py {

// A new reference that is dropped at the end of its scope unless taken.
class Ref {
public:
    explicit Ref(PyObject* object = nullptr) : m_object(object) {}
    ~Ref() { Py_XDECREF(m_object); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    PyObject* get() const { return m_object; }
    PyObject* take() {
        PyObject* o = m_object;
        m_object = nullptr;
        return o;
    }
    void reset(PyObject* object) {
        Py_XDECREF(m_object);
        m_object = object;
    }

private:
    PyObject* m_object;
};

} // namespace norldb4py
