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
