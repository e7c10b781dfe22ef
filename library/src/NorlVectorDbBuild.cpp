// The database builder front and the write streams it posts through.

#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayerBuild.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ImplAccess.h"
#include "NorlVectorDbLayerBuildImpl.h"
#include "detail/ByteOrder.h"
#include "detail/ImageLayout.h"

namespace ky {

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

// save() writes through these: a file descriptor that remembers its first
// error, behind a buffer.
class FileWriteStream : public WriteStream {
public:
    explicit FileWriteStream(int fd) : m_fd(fd) {}
    void write(void* data, size_t len) override {
        const char* p = static_cast<const char*>(data);
        while (len && !error) {
            const size_t most = size_t(1) << 30;
            const ssize_t n = ::write(m_fd, p, len < most ? len : most);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    int error = 0;

private:
    int m_fd;
};
// Small pieces (names, field records, counts) are gathered first: one
// system call per piece would cost more than the copy.
class BufferedStream : public WriteStream {
public:
    explicit BufferedStream(FileWriteStream* out) : m_out(out) {}
    void write(void* data, size_t len) override {
        if (len > sizeof m_buffer - m_used) flush();
        if (len >= sizeof m_buffer) {
            m_out->write(data, len);
            return;
        }
        std::memcpy(m_buffer + m_used, data, len);
        m_used += len;
    }
    void flush() {
        if (m_used) m_out->write(m_buffer, m_used);
        m_used = 0;
    }

private:
    FileWriteStream* m_out;
    char m_buffer[1 << 16];
    size_t m_used = 0;
};

// Creates a new file beside `target` for the image; -1 (errno set) when none
// could be made.
int createTemporary(const std::string& target, std::string& temporary) {
    static std::atomic<unsigned> serial(0);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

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
        implOf(*current)->printSummary();
        current = nullptr;
    }

    void truncate(const char* layerName, unsigned int rows) {
        if (!layerName) return;
        // Layers keep their names cut to what an image holds; the name asked
        // for is cut the same way.
        const std::string name(layerName, fittedNameLength(layerName, std::strlen(layerName), 63));
        for (auto& layer : layers) {
            if (name == layer->name()) {
                implOf(*layer)->truncate(rows);
                return;
            }
        }
    }

    size_t byteLength() const {
        size_t total = detail::kImageHeaderSize;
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
        for (const auto& layer : layers) ok = implOf(*layer)->checkStringColumns() && ok;
        return ok;
    }

    void writeImage(WriteStream* stream) const {
        // Two writes, the magic and the count, as streams have always seen them.
        u8 header[detail::kImageHeaderSize];
        std::memcpy(header, detail::kImageMagic, sizeof detail::kImageMagic);
        detail::storeLE<u32>(header + detail::kImageLayerCountAt, static_cast<u32>(layers.size()));
        stream->write(header, detail::kImageLayerCountAt);
        stream->write(header + detail::kImageLayerCountAt, detail::kImageHeaderSize - detail::kImageLayerCountAt);
        for (const auto& layer : layers) implOf(*layer)->write(stream);
    }

    void post(WriteStream* stream) const {
        if (!stream || !layersWritable()) return;
        writeImage(stream);
    }

    // Writes the image to a new file beside the target and renames it over
    // the target once every byte was written and flushed to the device, so
    // that a failure leaves what the target held before.
    bool save(const char* path) const {
        // Checked before anything is created: a refused image leaves an
        // existing file as it was (the check has warned).
        if (!path || !layersWritable()) {
            errno = EINVAL;
            return false;
        }
        // Through a link the file it names is replaced, not the link.
        std::string target = path;
        if (char* real = ::realpath(path, nullptr)) {
            target = real;
            std::free(real);
        }
        std::string temporary;
        const int fd = createTemporary(target, temporary);
        if (fd < 0) return saveFailed(path, errno, nullptr);
        // A file replaced keeps its permissions.
        struct stat st;
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);

        FileWriteStream file(fd);
        std::unique_ptr<BufferedStream> buffered(new BufferedStream(&file));
        writeImage(buffered.get());
        buffered->flush();
        int error = file.error;
        if (!error && ::fsync(fd) != 0) error = errno;
        if (::close(fd) != 0 && !error) error = errno;
        if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
        if (!error) return true;
        return saveFailed(path, error, temporary.c_str());
    }

    static bool saveFailed(const char* path, int error, const char* temporary) {
        if (temporary) ::unlink(temporary);
        const std::string message =
            std::string("the image could not be saved to [") + path + "]: " + std::strerror(error) + "!";
        warning(message.c_str());
        // Left for the caller, who may want the system's error and not only
        // the warning's text.
        errno = error;
        return false;
    }

    size_t postToBuffer(void* buffer, size_t capacity) const {
        size_t length = byteLength();
        if (!buffer || length > capacity || !layersWritable()) return 0;
        return writeToBuffer(buffer, capacity, length);
    }

    // Writes the image straight into its final place; accepted only when it
    // fitted and came out exactly `length` bytes long.
    size_t writeToBuffer(void* buffer, size_t capacity, size_t length) const {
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
    if (m_impl->current) implOf(*m_impl->current)->addFeatureBegin();
}

void NorlVectorDbBuild::setGeometry(void* data, size_t size, GeometryLikeFormat format) {
    if (m_impl->current) implOf(*m_impl->current)->setGeometry(data, size, format);
}

void NorlVectorDbBuild::setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount) {
    if (m_impl->current) implOf(*m_impl->current)->setGeometryParts(points, partLengths, partCount);
}

void NorlVectorDbBuild::setField(unsigned int index, double value) {
    if (m_impl->current) implOf(*m_impl->current)->setFieldNumber(index, value);
}

void NorlVectorDbBuild::setField(unsigned int index, int value) {
    if (m_impl->current) implOf(*m_impl->current)->setFieldInt(index, value);
}

void NorlVectorDbBuild::setField(unsigned int index, const char* text) {
    if (m_impl->current) implOf(*m_impl->current)->setFieldText(index, text);
}

void NorlVectorDbBuild::setField(unsigned int index, const wchar_t* text) {
    if (m_impl->current) m_impl->current->setField(index, text);
}

void NorlVectorDbBuild::addFeatureEnd() {
    if (m_impl->current) implOf(*m_impl->current)->addFeatureEnd();
}

void NorlVectorDbBuild::truncate(const char* layerName, unsigned int rows) { m_impl->truncate(layerName, rows); }

size_t NorlVectorDbBuild::byteLength() { return m_impl->byteLength(); }

size_t NorlVectorDbBuild::tableBufferBytes() { return m_impl->tableBufferBytes(); }

void NorlVectorDbBuild::post(WriteStream* stream) { m_impl->post(stream); }

bool NorlVectorDbBuild::save(const char* path) { return m_impl->save(path); }

size_t NorlVectorDbBuild::postToBuffer(void* buffer, size_t capacity) { return m_impl->postToBuffer(buffer, capacity); }

FinalBackingAllocation* NorlVectorDbBuild::postToFinalBacking(FinalBackingResource* resource) {
    return m_impl->postToFinalBacking(resource);
}

} // namespace ky
