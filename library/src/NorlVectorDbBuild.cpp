// The database builder front and the write streams it posts through.

#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayerBuild.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "NorlVectorDbLayerBuildImpl.h"
#include "detail/ByteOrder.h"

namespace ky {

namespace {

// A large image is written over every byte of the caller's buffer at once.
// Where the buffer is fresh memory, each of its small pages would be faulted
// in on the first write, one at a time, which costs more than the copy; asking
// for large pages over the whole pages the image covers lets the system fault
// them in 2 MiB at a time. Only pages the image fills entirely are advised, so
// no memory the image does not write is touched, and the advice is only a
// hint: it changes nothing where large pages are off or already in place.
void preferLargePages(void* buffer, size_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t kLarge = 2u << 20;
    if (length < 4 * kLarge) return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t first = (at + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t last = (at + length) & ~(kLarge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)length;
#endif
}

} // namespace

// ------------------------------------------------------------------ streams

WriteStream::~WriteStream() = default;

class MemoryStream::Impl {
public:
    ~Impl() { delete[] begin; }

    void write(const void* data, size_t len) {
        if (len == 0) return;
        size_t used = static_cast<size_t>(end - begin);
        size_t spare = static_cast<size_t>(capacity - end);
        if (len <= spare) {
            std::memcpy(end, data, len);
            end += len;
            return;
        }
        // A length no block could hold must not wrap the size computation below.
        if (len > std::numeric_limits<size_t>::max() - used) throw std::bad_alloc();
        // Grow to at least twice the content; the first write takes exactly len.
        size_t more = used > len ? used : len;
        size_t grown = more > std::numeric_limits<size_t>::max() - used ? used + len : used + more;
        u8* block = new u8[grown];
        if (used) std::memcpy(block, begin, used);
        std::memcpy(block + used, data, len);
        delete[] begin;
        begin = block;
        end = block + used + len;
        capacity = block + grown;
    }

    void reset() {
        delete[] begin;
        begin = end = capacity = nullptr;
    }

    u8* begin = nullptr;
    u8* end = nullptr;
    u8* capacity = nullptr;
};

MemoryStream::MemoryStream() : m_impl(new Impl) {}

MemoryStream::~MemoryStream() { delete m_impl; }

void MemoryStream::write(void* data, size_t len) { m_impl->write(data, len); }

chunk_data_t MemoryStream::data() const {
    chunk_data_t view;
    view.size = static_cast<size_t>(m_impl->end - m_impl->begin);
    view.pdata = m_impl->begin;
    return view;
}

void MemoryStream::reset() { m_impl->reset(); }

FixedBufferWriteStream::FixedBufferWriteStream(void* buffer, size_t capacity)
    : m_buffer(static_cast<unsigned char*>(buffer)), m_capacity(capacity), m_bytesWritten(0), m_overflowed(false) {}

FixedBufferWriteStream::~FixedBufferWriteStream() = default;

void FixedBufferWriteStream::write(void* data, size_t len) {
    if (m_overflowed) return;
    if (len > m_capacity - m_bytesWritten) {
        m_overflowed = true;
        return;
    }
    if (len) {
        std::memcpy(m_buffer + m_bytesWritten, data, len);
        m_bytesWritten += len;
    }
}

size_t FixedBufferWriteStream::bytesWritten() const { return m_bytesWritten; }

bool FixedBufferWriteStream::overflowed() const { return m_overflowed; }

// ------------------------------------------------------------ builder front

namespace {

const char kImageMagic[16] = "NORLVectorDB0.1";
const size_t kImageHeaderBytes = 20;

} // namespace

class NorlVectorDbBuild::Impl {
public:
    explicit Impl(NorlVectorDbBuild* owner) : owner(owner) {}

    NorlVectorDbLayerBuild* createLayerBegin(const char* layerName) {
        std::unique_ptr<NorlVectorDbLayerBuild> layer(new NorlVectorDbLayerBuild(owner, layerName));
        layer->enableStringTableU32(defaultStringTableU32);
        layer->setExtent(defaultExtent.minEdge.x, defaultExtent.minEdge.y, defaultExtent.maxEdge.x,
                         defaultExtent.maxEdge.y);
        layer->setGeometryType(defaultGeometryType, defaultCoordinateFormat, defaultAabbox);
        layer->setDbIndex(static_cast<int>(layers.size()));
        layers.push_back(std::move(layer));
        current = layers.back().get();
        return current;
    }

    void createLayerEnd() {
        if (!current) return;
        current->impl()->printSummary();
        current = nullptr;
    }

    void truncate(const char* layerName, unsigned int rows) {
        if (!layerName) return;
        for (auto& layer : layers) {
            if (std::strcmp(layer->name(), layerName) == 0) {
                layer->impl()->truncate(rows);
                return;
            }
        }
    }

    size_t byteLength() const {
        size_t total = kImageHeaderBytes;
        for (const auto& layer : layers) total += layer->byteLength();
        return total;
    }

    size_t tableBufferBytes() const {
        size_t total = 0;
        for (const auto& layer : layers) total += layer->tableBufferBytes();
        return total;
    }

    // A layer whose string columns do not match its rows would write a block
    // shorter than its header announces. Every layer is checked (each one
    // warns about its own fault) before any byte of the image is written.
    bool layersWritable() const {
        bool ok = true;
        for (const auto& layer : layers) ok = layer->impl()->checkStringColumns() && ok;
        return ok;
    }

    void writeImage(WriteStream* stream) const {
        char magic[sizeof(kImageMagic)];
        std::memcpy(magic, kImageMagic, sizeof(magic));
        stream->write(magic, sizeof(magic));
        u8 count[4];
        detail::storeLE<std::uint32_t>(count, static_cast<std::uint32_t>(layers.size()));
        stream->write(count, sizeof(count));
        for (const auto& layer : layers) layer->impl()->write(stream);
    }

    void post(WriteStream* stream) const {
        if (!stream || !layersWritable()) return;
        writeImage(stream);
    }

    void save(const char* path) const {
        // Forwards to stdio, which does the buffering; write errors go unreported.
        class FileWriteStream : public WriteStream {
        public:
            explicit FileWriteStream(std::FILE* file) : m_file(file) {}
            void write(void* data, size_t len) override { (void)std::fwrite(data, 1, len, m_file); }

        private:
            std::FILE* m_file;
        };

        // Checked before fopen so that a refused image leaves an existing file as it was.
        if (!path || !layersWritable()) return;
        std::FILE* file = std::fopen(path, "wb");
        if (!file) return;
        FileWriteStream stream(file);
        writeImage(&stream);
        std::fclose(file);
    }

    size_t postToBuffer(void* buffer, size_t capacity) const {
        size_t length = byteLength();
        if (!buffer || length > capacity || !layersWritable()) return 0;
        return writeToBuffer(buffer, capacity, length);
    }

    // Writes the image straight into its final place; accepted only when it
    // fitted and came out exactly `length` bytes long.
    size_t writeToBuffer(void* buffer, size_t capacity, size_t length) const {
        preferLargePages(buffer, length);
        FixedBufferWriteStream stream(buffer, capacity);
        writeImage(&stream);
        if (stream.overflowed() || stream.bytesWritten() != length) return 0;
        return stream.bytesWritten();
    }

    FinalBackingAllocation* postToFinalBacking(FinalBackingResource* resource) const {
        if (!resource || !layersWritable()) return nullptr;
        size_t length = byteLength();
        FinalBackingAllocation* allocation = resource->allocate(length, 8);
        if (!allocation) return nullptr;
        bool ok = allocation->size() >= length && (length == 0 || allocation->data() != nullptr) &&
                  writeToBuffer(allocation->data(), allocation->size(), length) == length && allocation->commit(length);
        if (ok) return allocation;
        allocation->rollback();
        delete allocation;
        return nullptr;
    }

    std::vector<std::unique_ptr<NorlVectorDbLayerBuild>> layers;
    NorlVectorDbLayerBuild* current = nullptr;
    aabbox_t defaultExtent = aabbox_t::make(-180.0, -90.0, 180.0, 90.0);
    bool defaultAabbox = false;
    GeometryLikeEnum defaultGeometryType = gtPoint;
    CoordinateFormatEnum defaultCoordinateFormat = cfF32;
    bool defaultStringTableU32 = false;
    std::string name;
    NorlVectorDbBuild* owner;
};

NorlVectorDbBuild::NorlVectorDbBuild() : m_impl(new Impl(this)) {}

NorlVectorDbBuild::~NorlVectorDbBuild() { delete m_impl; }

void NorlVectorDbBuild::begin(const char* name) { m_impl->name = name ? name : ""; }

NorlVectorDbLayerBuild* NorlVectorDbBuild::createLayerBegin(const char* name) { return m_impl->createLayerBegin(name); }

void NorlVectorDbBuild::createLayerEnd() { m_impl->createLayerEnd(); }

void NorlVectorDbBuild::enableStringTableU32(bool enable) {
    m_impl->defaultStringTableU32 = enable;
    if (m_impl->current) m_impl->current->enableStringTableU32(enable);
}

void NorlVectorDbBuild::setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox) {
    m_impl->defaultGeometryType = type;
    m_impl->defaultCoordinateFormat = format;
    m_impl->defaultAabbox = aabbox;
    if (m_impl->current) m_impl->current->setGeometryType(type, format, aabbox);
}

void NorlVectorDbBuild::setExtent(double minX, double minY, double maxX, double maxY) {
    // Stored as given, unordered corners included: the layer maps over them as they are.
    m_impl->defaultExtent.minEdge = point2_t::make(minX, minY);
    m_impl->defaultExtent.maxEdge = point2_t::make(maxX, maxY);
    if (m_impl->current) m_impl->current->setExtent(minX, minY, maxX, maxY);
}

int NorlVectorDbBuild::addField(const char* name, unsigned int type, double rangeMin, double rangeMax) {
    return m_impl->current ? m_impl->current->addField(name, type, rangeMin, rangeMax) : -1;
}

// The per-feature calls go straight to the open layer's private part, one
// call instead of two through the exported layer builder.

void NorlVectorDbBuild::addFeatureBegin() {
    if (m_impl->current) m_impl->current->impl()->addFeatureBegin();
}

void NorlVectorDbBuild::setGeometry(void* data, size_t size, GeometryLikeFormat format) {
    if (m_impl->current) m_impl->current->impl()->setGeometry(data, size, format);
}

void NorlVectorDbBuild::setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount) {
    if (m_impl->current) m_impl->current->impl()->setGeometryParts(points, partLengths, partCount);
}

void NorlVectorDbBuild::setField(unsigned int index, double value) {
    if (m_impl->current) m_impl->current->impl()->setFieldNumber(index, value);
}

void NorlVectorDbBuild::setField(unsigned int index, int value) {
    if (m_impl->current) m_impl->current->impl()->setFieldInt(index, value);
}

void NorlVectorDbBuild::setField(unsigned int index, const char* text) {
    if (m_impl->current) m_impl->current->impl()->setFieldText(index, text);
}

void NorlVectorDbBuild::setField(unsigned int index, const wchar_t* text) {
    if (m_impl->current) m_impl->current->setField(index, text);
}

void NorlVectorDbBuild::addFeatureEnd() {
    if (m_impl->current) m_impl->current->impl()->addFeatureEnd();
}

void NorlVectorDbBuild::truncate(const char* layerName, unsigned int rows) { m_impl->truncate(layerName, rows); }

size_t NorlVectorDbBuild::byteLength() { return m_impl->byteLength(); }

size_t NorlVectorDbBuild::tableBufferBytes() { return m_impl->tableBufferBytes(); }

void NorlVectorDbBuild::post(WriteStream* stream) { m_impl->post(stream); }

void NorlVectorDbBuild::save(const char* path) { m_impl->save(path); }

size_t NorlVectorDbBuild::postToBuffer(void* buffer, size_t capacity) { return m_impl->postToBuffer(buffer, capacity); }

FinalBackingAllocation* NorlVectorDbBuild::postToFinalBacking(FinalBackingResource* resource) {
    return m_impl->postToFinalBacking(resource);
}

} // namespace ky
