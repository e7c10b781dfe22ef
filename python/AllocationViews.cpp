/*
 * Exports the blocks of scratch and final-backing allocations as memoryviews, and the committed
 * bytes of a final allocation as a bytes copy. Each view is made over a fresh BlockExporter, an
 * instance of a heap type that initAllocationViews creates and that must exist before any export.
 * The exporter holds the owner, and its getbuffer and releasebuffer slots raise and lower a
 * per-allocation count in a shared map. stillExported and refuseWhileExported read that map, so an
 * operation that would move or free a block can refuse while any view of it remains.
 */
#include "AllocationViews.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "PythonErrors.h"

namespace norldb4py {
namespace {

// The object a memoryview over a block is made from: it exports the block
// and keeps the allocation's owner alive.
struct BlockExporter {
    // owner holds a strong reference, taken in viewOfBlock and dropped in exporterDealloc.
    // allocation serves only as the key into g_exports. data and size are what the buffer exposes.
    // exports counts only this exporter's own views.
    PyObject_HEAD PyObject* owner;
    const void* allocation;
    void* data;
    Py_ssize_t size;
    int readOnly;
    size_t exports;
};

// Exported views per allocation. The lock matters only where the interpreter
// runs without a global lock.
std::mutex g_exportsMutex;
// Keyed by allocation, not by exporter, so several exporters over one allocation share one entry.
// The entry is erased when it falls to zero, so being in the map means at least one view remains.
std::unordered_map<const void*, size_t> g_exports;

void countExport(BlockExporter* e, bool added) {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    if (added) {
        ++g_exports[e->allocation];
        ++e->exports;
        return;
    }
    auto it = g_exports.find(e->allocation);
    // A release with no matching entry leaves the map alone instead of creating an entry or
    // wrapping a count.
    if (it != g_exports.end() && --it->second == 0) g_exports.erase(it);
    --e->exports;
}

PyTypeObject* g_exporterType = nullptr;

// An empty block may have no address; memoryviews want one.
unsigned char g_emptyBlock[1];

int exporterGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    BlockExporter* e = reinterpret_cast<BlockExporter*>(self);
    // The count rises only after PyBuffer_FillInfo succeeds. A refused request, such as asking for
    // a writable view of a read-only block, therefore leaves nothing to release.
    if (PyBuffer_FillInfo(view, self, e->data, e->size, e->readOnly, flags) < 0) return -1;
    countExport(e, true);
    return 0;
}

void exporterReleaseBuffer(PyObject* self, Py_buffer*) { countExport(reinterpret_cast<BlockExporter*>(self), false); }

// The type is read before tp_free and released after it. Instances of a PyType_FromSpec type hold
// a reference to their type, so the dealloc gives that reference back, and only once the instance
// memory is gone.
void exporterDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<BlockExporter*>(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* viewOfBlock(PyObject* owner, const void* allocation, void* data, size_t size, bool readOnly) {
    // Py_ssize_t cannot express a larger size, so such a block is reported as out of memory
    // instead of being truncated.
    if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    BlockExporter* e = PyObject_New(BlockExporter, g_exporterType);
    if (!e) return nullptr;
    Py_INCREF(owner);
    e->owner = owner;
    e->allocation = allocation;
    e->data = data ? data : g_emptyBlock;
    e->size = static_cast<Py_ssize_t>(size);
    e->readOnly = readOnly ? 1 : 0;
    e->exports = 0;
    // PyMemoryView_FromObject calls exporterGetBuffer, and the view's buffer keeps its own
    // reference to the exporter. Dropping the creation reference then leaves the view as the
    // exporter's only holder. If the view could not be made, this frees the exporter and, with it,
    // the owner reference.
    PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(e));
    Py_DECREF(e);
    return view;
}

} // namespace

int initAllocationViews() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(exporterDealloc)},
        {Py_tp_doc, const_cast<char*>("The block of a NorlDB allocation, as exported to memoryviews.")},
        {Py_bf_getbuffer, reinterpret_cast<void*>(exporterGetBuffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(exporterReleaseBuffer)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"norldb4py.core._norldb4py.AllocationBlock", sizeof(BlockExporter), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    g_exporterType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_exporterType ? 0 : -1;
}

bool isAllocationExported(const void* allocation) {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    return g_exports.count(allocation) != 0;
}

bool stillExported(const void* allocation) {
    // The cheap map test comes first, so a garbage collection runs only when a view is still
    // counted.
    if (!isAllocationExported(allocation)) return false;
    // Views held only by unreachable objects are released first.
    PyGC_Collect();
    return isAllocationExported(allocation);
}

void refuseWhileExported(const void* allocation, const char* operation) {
    if (!stillExported(allocation)) return;
    PyErr_Format(PyExc_BufferError, "cannot %s: the allocation's memory is exported (release its memoryviews first)",
                 operation);
    raisePending();
}

PyObject* scratchWritableBuffer(PyObject* owner, ky::ScratchAllocation* allocation) {
    size_t size = allocation->size();
    void* data = allocation->data();
    // A null address is accepted only for an empty block, which viewOfBlock points at
    // g_emptyBlock.
    if (size != 0 && !data) raise(PyExc_RuntimeError, "NorlDB scratch allocation has no writable data");
    return viewOfBlock(owner, allocation, data, size, false);
}

PyObject* finalWritableBuffer(PyObject* owner, ky::FinalBackingAllocation* allocation) {
    if (allocation->committed()) raise(PyExc_RuntimeError, "NorlDB final backing allocation is already committed");
    if (allocation->rolledBack()) raise(PyExc_RuntimeError, "NorlDB final backing allocation is rolled back");
    size_t size = allocation->size();
    void* data = allocation->data();
    if (size != 0 && !data) raise(PyExc_RuntimeError, "NorlDB final backing allocation has no writable data");
    return viewOfBlock(owner, allocation, data, size, false);
}

namespace {

// The committed bytes, after the state tests of the read-only exports.
void* committedData(ky::FinalBackingAllocation* allocation, size_t& used) {
    if (!allocation->committed()) raise(PyExc_RuntimeError, "NorlDB final backing allocation is not committed");
    if (allocation->rolledBack()) raise(PyExc_RuntimeError, "NorlDB final backing allocation is rolled back");
    // The read-only view and the bytes copy cover usedSize, the committed length, and not the full
    // size the writable view exposes.
    used = allocation->usedSize();
    void* data = allocation->data();
    if (used != 0 && !data) raise(PyExc_RuntimeError, "NorlDB final backing allocation has no committed data");
    return data;
}

} // namespace

PyObject* finalReadonlyBuffer(PyObject* owner, ky::FinalBackingAllocation* allocation) {
    size_t used = 0;
    void* data = committedData(allocation, used);
    return viewOfBlock(owner, allocation, data, used, true);
}

// A copy: no exporter is made and no export is counted, so the bytes never count toward
// refuseWhileExported.
PyObject* finalToBytes(ky::FinalBackingAllocation* allocation) {
    size_t used = 0;
    void* data = committedData(allocation, used);
    if (used > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(used));
}

} // namespace norldb4py
