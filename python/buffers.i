// Streams, allocations and posting over Python buffers: stream writes, the
// fixed-buffer stream's constructor, the memoryview and bytes exports of
// allocations, and posting an image into a caller's buffer or a
// final-backing block.

%define NORLDB4PY_STREAM_WRITE(Class)
%extend Class {
    // Appends the bytes of any object with the buffer protocol.
    void write(PyObject* data) {
        norldb4py::writeBufferTo($self, data);
    }
}
%enddef

NORLDB4PY_STREAM_WRITE(ky::WriteStream)
NORLDB4PY_STREAM_WRITE(ky::MemoryStream)
NORLDB4PY_STREAM_WRITE(ky::FixedBufferWriteStream)

%extend ky::MemoryStream {
    // A copy of the content.
    PyObject* get_bytes() {
        return norldb4py::memoryStreamBytes($self);
    }
}


%extend ky::FixedBufferWriteStream {
    FixedBufferWriteStream(PyObject* buffer) {
        return norldb4py::newBufferWriteStream(buffer);
    }
}

// Memoryviews over an allocation's block hold the allocation, and while one
// is exported the block stays: rollback() and the destroy function raise
// BufferError.
%extend ky::ScratchAllocation {
    PyObject* _writable_buffer(PyObject* self_pointer) {
        return norldb4py::scratchWritableBuffer(self_pointer, $self);
    }
}

// Only an open allocation frees its block on rollback; on a committed or
// rolled-back one the call changes nothing, so exports do not stand in its way.
%define NORLDB4PY_ROLLBACK(Class)
%extend Class {
    void rollback() {
        if (!$self->committed() && !$self->rolledBack()) norldb4py::refuseWhileExported($self, "roll back");
        $self->rollback();
    }
}
%enddef

NORLDB4PY_ROLLBACK(ky::FinalBackingAllocation)
NORLDB4PY_ROLLBACK(ky::HeapFinalBackingAllocation)

%extend ky::FinalBackingAllocation {
    PyObject* _writable_buffer(PyObject* self_pointer) {
        return norldb4py::finalWritableBuffer(self_pointer, $self);
    }
    PyObject* _readonly_buffer(PyObject* self_pointer) {
        return norldb4py::finalReadonlyBuffer(self_pointer, $self);
    }
    PyObject* to_bytes() {
        return norldb4py::finalToBytes($self);
    }
}

%extend ky::NorlVectorDbBuild {
    // Writes the image into the first byte_length() bytes of a writable
    // buffer, letting other threads run meanwhile; returns the image length.
    // The builder is busy until then: a call on it or on its layer builders
    // from another thread raises RuntimeError, and it cannot be destroyed.
    size_t post_into_buffer(PyObject* self_pointer, PyObject* destination) {
        norldb4py::BusyOwner busy($self, self_pointer, "post_into_buffer");
        return norldb4py::postIntoBuffer($self, destination);
    }
    // A committed allocation holding the image, or None.
    ky::FinalBackingAllocation* post_to_final_backing(ky::FinalBackingResource* resource) {
        return $self->postToFinalBacking(resource);
    }
}
