// Memoryviews and bytes over the blocks of scratch and final-backing
// allocations.
//
// A view holds the allocation's pointer object, so the allocation lives at
// least as long as the view (and as NumPy arrays made over the view, or a
// database loaded from it, and whatever was taken from that database). While
// any view of a block is exported, the block must stay where it is:
// rollback() and the destroy functions refuse with BufferError, the way a
// bytearray with exports refuses to be resized.
#pragma once

#include <Python.h>

#include <norldb/NorlVectorDbBuild.h>

namespace norldb4py {

// Creates the exporter type; -1 with an error set on failure.
int initAllocationViews();

// True while a view of the allocation's block is exported.
bool isAllocationExported(const void* allocation);

// isAllocationExported after a garbage collection has released the views
// that only unreachable objects held: the test before freeing the block.
bool stillExported(const void* allocation);

// BufferError naming `operation` when stillExported(allocation).
void refuseWhileExported(const void* allocation, const char* operation);

// The exports. `owner` is the pointer object that owns the allocation: the
// views hold it, not a proxy instance around it, so the allocation stays
// whatever happens to the instance.
PyObject* scratchWritableBuffer(PyObject* owner, ky::ScratchAllocation* allocation);
PyObject* finalWritableBuffer(PyObject* owner, ky::FinalBackingAllocation* allocation);
PyObject* finalReadonlyBuffer(PyObject* owner, ky::FinalBackingAllocation* allocation);
PyObject* finalToBytes(ky::FinalBackingAllocation* allocation);

} // namespace norldb4py
