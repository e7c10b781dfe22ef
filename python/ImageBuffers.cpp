#include "ImageBuffers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "BufferView.h"
#include "PythonErrors.h"

namespace norldb4py {
namespace {

// What a buffer-backed database keeps until its release callback runs.
struct BufferImage {
    Py_buffer view;
    bool readOnly;
};

// Byte ranges of the images loaded from read-only buffers. Usually empty or
// tiny, so a linear scan is enough; the count lets the common case (no such
// image) skip the lock. The lock matters only where the interpreter runs
// without a global lock.
struct ReadOnlyRange {
    const unsigned char* begin;
    const unsigned char* end;
};

std::mutex g_rangesMutex;
std::vector<ReadOnlyRange> g_ranges;
std::atomic<size_t> g_rangeCount{0};

void addReadOnlyRange(const void* data, size_t size) {
    const unsigned char* begin = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    g_ranges.push_back({begin, begin + size});
    g_rangeCount.store(g_ranges.size());
}

void removeReadOnlyRange(const void* data, size_t size) {
    const unsigned char* begin = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    for (size_t i = 0; i < g_ranges.size(); ++i) {
        if (g_ranges[i].begin == begin && g_ranges[i].end == begin + size) {
            g_ranges.erase(g_ranges.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    g_rangeCount.store(g_ranges.size());
}

// Runs when the database is destroyed (always from Python code, so with the
// interpreter attached) or when load rejects the image.
void releaseBufferImage(void* data, std::uint64_t size, void* user) {
    BufferImage* image = static_cast<BufferImage*>(user);
    if (image->readOnly) removeReadOnlyRange(data, static_cast<size_t>(size));
    PyBuffer_Release(&image->view);
    delete image;
}

} // namespace

ky::NorlVectorDb* loadImageFromBuffer(PyObject* source) {
    std::unique_ptr<BufferImage> image(new BufferImage());
    BufferView::acquireBytes(source, &image->view);
    image->readOnly = image->view.readonly != 0;
    void* data = image->view.buf;
    size_t size = static_cast<size_t>(image->view.len);
    if (image->readOnly) addReadOnlyRange(data, size);
    // From here on the release callback owns the view, also when load fails.
    return ky::NorlVectorDb::load(data, size, releaseBufferImage, image.release());
}

bool isInReadOnlyImage(const void* address) {
    if (g_rangeCount.load() == 0 || !address) return false;
    const unsigned char* p = static_cast<const unsigned char*>(address);
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    for (const ReadOnlyRange& r : g_ranges) {
        if (p >= r.begin && p < r.end) return true;
    }
    return false;
}

namespace {

// Byte ranges being copied without the interpreter (copy_to_buffer).
std::vector<ReadOnlyRange> g_copying;
std::atomic<size_t> g_copyingCount{0};

bool isBeingCopied(const void* address) {
    if (g_copyingCount.load() == 0 || !address) return false;
    const unsigned char* p = static_cast<const unsigned char*>(address);
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    for (const ReadOnlyRange& r : g_copying) {
        if (p >= r.begin && p < r.end) return true;
    }
    return false;
}

} // namespace

CopyingRange::CopyingRange(const void* data, size_t size) : m_begin(static_cast<const unsigned char*>(data)) {
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    g_copying.push_back({m_begin, m_begin + size});
    g_copyingCount.store(g_copying.size());
}

CopyingRange::~CopyingRange() {
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    for (size_t i = 0; i < g_copying.size(); ++i) {
        if (g_copying[i].begin == m_begin) {
            g_copying.erase(g_copying.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    g_copyingCount.store(g_copying.size());
}

void refuseWriteIntoImage(const void* address) {
    if (isInReadOnlyImage(address))
        raise(PyExc_TypeError, "cannot modify a database image loaded from a read-only buffer");
    if (isBeingCopied(address))
        raise(PyExc_RuntimeError, "cannot modify the database image while another thread copies it (copy_to_buffer)");
}

void requireChunkData(const ky::chunk_data_t& chunk) {
    if (!chunk.pdata && chunk.size) raise(PyExc_ValueError, "chunk_data_t has a size but no data address");
}

} // namespace norldb4py
