// Write streams and memory resources: the generated wrappers of the core
// operations. The buffer-protocol parts (stream writes, the fixed-buffer
// constructor, the memoryview and bytes exports of allocations, rollback with
// its export test) are added by buffers.i.

%rename(KyMemoryStream) ky::MemoryStream;
%rename(KyScratchAllocation) ky::ScratchAllocation;
%rename(KyScratchAllocator) ky::ScratchAllocator;
%rename(KyHeapScratchAllocation) ky::HeapScratchAllocation;
%rename(KyHeapScratchAllocator) ky::HeapScratchAllocator;
%rename(KyFinalBackingAllocation) ky::FinalBackingAllocation;
%rename(KyFinalBackingResource) ky::FinalBackingResource;
%rename(KyHeapFinalBackingAllocation) ky::HeapFinalBackingAllocation;
%rename(KyHeapFinalBackingResource) ky::HeapFinalBackingResource;

%rename(allocation_count) allocationCount;
%rename(release_count) releaseCount;
%rename(commit_count) commitCount;
%rename(rollback_count) rollbackCount;
%rename(used_size) usedSize;
%rename(rolled_back) rolledBack;

// Instances come only from other calls (or, for the fixed-buffer stream, from
// the buffer constructor added with the buffer code).
%nodefaultctor ky::WriteStream;
%nodefaultctor ky::FixedBufferWriteStream;
%nodefaultctor ky::FinalBackingResource;
%nodefaultctor ky::HeapScratchAllocation;
%nodefaultctor ky::HeapFinalBackingAllocation;

// Allocations belong to the caller.
%newobject ky::ScratchAllocator::allocate;
%newobject ky::ScratchAllocator::_allocate_for_context;
%newobject ky::HeapScratchAllocator::allocate;
%newobject ky::FinalBackingResource::_allocate_for_context;

// The destroy functions of allocations refuse while a view of the block is
// exported; the test comes before the pointer object gives up ownership, so
// a refused call changes nothing.
%define NORLDB4PY_KEEP_EXPORTED(TYPE)
%typemap(in, noblock=1) TYPE* self (void* argp = 0, int res = 0, PyObject* selfInput = 0) {
    selfInput = $input;
    res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
    if (!SWIG_IsOK(res)) {
        %argument_fail(res, "$type", $symname, $argnum);
    }
    if (($disown) != 0) {
        if (norldb4py::stillExported(argp)) {
            PyErr_SetString(PyExc_BufferError,
                            "cannot destroy: the allocation's memory is exported (release its memoryviews first)");
            SWIG_fail;
        }
        res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown);
        if (!SWIG_IsOK(res)) {
            %argument_fail(res, "$type", $symname, $argnum);
        }
        SWIG_ConvertPtr($input, nullptr, $descriptor, SWIG_POINTER_CLEAR);
    }
    $1 = %reinterpret_cast(argp, $ltype);
}
%enddef

NORLDB4PY_KEEP_EXPORTED(ky::ScratchAllocation)
NORLDB4PY_KEEP_EXPORTED(ky::HeapScratchAllocation)
NORLDB4PY_KEEP_EXPORTED(ky::FinalBackingAllocation)
NORLDB4PY_KEEP_EXPORTED(ky::HeapFinalBackingAllocation)

// Docstrings of the classes below: the help() text at run time, and copied
// from there into the type stubs (python/norldb4py/core/__init__.pyi) by
// scripts/stub_docstrings.py, which CI checks.
%feature("docstring") ky::WriteStream "A byte sink an image is written into.";
%feature("docstring") ky::MemoryStream "Collects what is written in memory it owns.";
%feature("docstring") ky::MemoryStream::data "
The content; while the view lives, `reset`, `write` and `post` into the stream raise
BufferError.
";
%feature("docstring") ky::MemoryStream::get_bytes "A copy of the content.";
%feature("docstring") ky::FixedBufferWriteStream "Writes into a caller's buffer of fixed size; a write that does not fit is refused whole.";
%feature("docstring") ky::FixedBufferWriteStream::FixedBufferWriteStream "
A stream that writes into a writable buffer (a bytearray, a writable
memoryview, a NumPy array) from its first byte on, up to its length.

The stream holds the buffer's view for as long as it lives: the object stays
alive and a bytearray cannot be resized meanwhile. Read-only buffers such as
bytes are refused with TypeError.
";
%feature("docstring") ky::FinalBackingAllocation "A block holding a finished image once committed.";
%feature("docstring") ky::FinalBackingAllocation::rollback "
Gives an open block up (BufferError while memoryviews of it live); changes nothing on a
committed or rolled-back allocation.
";
%feature("docstring") ky::FinalBackingAllocation::_readonly_buffer "
The committed image as a read-only memoryview, without a copy. The view keeps the allocation
alive; destroying the allocation raises BufferError while views of it live.
";
%feature("docstring") ky::FinalBackingAllocation::to_bytes "A copy of the committed image.";

namespace ky {

class WriteStream {
public:
    virtual ~WriteStream();
};

class MemoryStream : public WriteStream {
public:
    MemoryStream();
    ~MemoryStream();
    chunk_data_t data() const;
};

class FixedBufferWriteStream : public WriteStream {
public:
    ~FixedBufferWriteStream();
    size_t bytesWritten() const;
    bool overflowed() const;
};

class ScratchAllocation {
public:
    virtual ~ScratchAllocation();
    virtual size_t size() const = 0;
};

class ScratchAllocator {
public:
    virtual ~ScratchAllocator();
    virtual ScratchAllocation* allocate(size_t size, size_t alignment) = 0;
};

class HeapScratchAllocation : public ScratchAllocation {
public:
    ~HeapScratchAllocation();
    size_t size() const;
};

class HeapScratchAllocator : public ScratchAllocator {
public:
    HeapScratchAllocator();
    ~HeapScratchAllocator();
    ScratchAllocation* allocate(size_t size, size_t alignment);
    size_t allocationCount() const;
    size_t releaseCount() const;
};

class FinalBackingAllocation {
public:
    virtual ~FinalBackingAllocation();
    virtual size_t size() const = 0;
    virtual size_t usedSize() const = 0;
    virtual bool committed() const = 0;
    virtual bool rolledBack() const = 0;
    virtual bool commit(size_t used_size) = 0;
};

class FinalBackingResource {
public:
    virtual ~FinalBackingResource();
};

class HeapFinalBackingAllocation : public FinalBackingAllocation {
public:
    ~HeapFinalBackingAllocation();
    size_t size() const;
    size_t usedSize() const;
    bool committed() const;
    bool rolledBack() const;
    bool commit(size_t used_size);
};

class HeapFinalBackingResource : public FinalBackingResource {
public:
    HeapFinalBackingResource();
    ~HeapFinalBackingResource();
    size_t allocationCount() const;
    size_t commitCount() const;
    size_t rollbackCount() const;
};

} // namespace ky

// Dropping the content frees it: refused while views of it are alive.
%extend ky::MemoryStream {
    void reset() {
        norldb4py::refuseWhileLeased($self, "KyMemoryStream", "reset");
        $self->reset();
    }
}

// Allocations with the alignment the builder asks for.
%extend ky::ScratchAllocator {
    ScratchAllocation* _allocate_for_context(size_t size) {
        return $self->allocate(size, 8);
    }
}

%extend ky::FinalBackingResource {
    FinalBackingAllocation* _allocate_for_context(size_t size) {
        return $self->allocate(size, 8);
    }
}
