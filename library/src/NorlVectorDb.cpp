#include <norldb/NorlVectorDb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <norldb/NorlVectorDbLayer.h>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/ImageLayout.h"

namespace ky {

class NorlVectorDb::Impl {
public:
    std::vector<NorlVectorDbLayer*> layers;
    void* data = nullptr;
    std::uint64_t size = 0;
    NorlVectorDbReleaseFn release = nullptr;
    void* user = nullptr;
    bool valid = false;

    ~Impl() {
        for (NorlVectorDbLayer* layer : layers) delete layer;
        if (release) release(data, size, user);
    }

    // Checks the magic and every layer block; false rejects the image.
    bool parse() {
        if (!data || size < detail::kImageHeaderSize) return false;
        u8* image = static_cast<u8*>(data);
        if (std::memcmp(image, detail::kImageMagic, sizeof detail::kImageMagic) != 0) return false;
        u32 count = detail::loadLE<u32>(image + detail::kImageLayerCountAt);
        std::uint64_t at = detail::kImageHeaderSize;
        for (u32 i = 0; i < count; ++i) {
            NorlVectorDbLayer::Impl* impl = NorlVectorDbLayer::Impl::parse(image + at, size - at);
            if (!impl) return false;
            NorlVectorDbLayer* layer = new NorlVectorDbLayer(impl);
            impl->owner = layer;
            impl->layerIndex = i;
            layers.push_back(layer);
            at += impl->blockSize();
        }
        return true;
    }
};

void free_data_buffer(void* data, std::uint64_t, void*) { std::free(data); }

NorlVectorDb::NorlVectorDb(Impl* impl) : m_impl(impl) {}

NorlVectorDb::~NorlVectorDb() { delete m_impl; }

NorlVectorDb* NorlVectorDb::load(void* data, std::uint64_t size, NorlVectorDbReleaseFn release, void* user) {
    Impl* impl = new Impl();
    impl->data = data;
    impl->size = size;
    impl->release = release;
    impl->user = user;
    impl->valid = impl->parse();
    if (!impl->valid) {
        delete impl; // destroys any layers parsed so far and releases the image
        return nullptr;
    }
    return new NorlVectorDb(impl);
}

namespace {

// Opens `path` for reading an image: without blocking (opening a FIFO for
// reading would wait for a writer), and only a regular file, the one kind
// with a size to check. Returns the descriptor and sets `size`, or -1 after
// printing the reason.
int openImageFile(const char* path, std::uint64_t& size) {
    int fd = ::open(path ? path : "", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::printf("Error opening file: %s\n", std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::printf("Error getting file status: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::printf("Error opening file: %s\n", "not a regular file");
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

void unmapImage(void* data, std::uint64_t size, void*) { ::munmap(data, static_cast<size_t>(size)); }

} // namespace

NorlVectorDb* NorlVectorDb::load(const char* path) {
    std::uint64_t size = 0;
    const int fd = openImageFile(path, size);
    if (fd < 0) return nullptr;
    // 64 spare bytes past the image; they are not part of it.
    u8* buffer = static_cast<u8*>(std::malloc(static_cast<size_t>(size) + 64));
    if (!buffer) {
        ::close(fd);
        return nullptr;
    }
    std::uint64_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(size - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            std::printf("Error reading file: %s\n", std::strerror(errno));
            ::close(fd);
            std::free(buffer);
            return nullptr;
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat is parsed as far as it was read; the
    // bytes past that were never written.
    NorlVectorDb* db = load(buffer, got, free_data_buffer, nullptr);
    if (!db) std::printf("failed!\nNorldb can not open invalid database file!\n");
    return db;
}

NorlVectorDb* NorlVectorDb::loadMapped(const char* path) {
    std::uint64_t size = 0;
    const int fd = openImageFile(path, size);
    if (fd < 0) return nullptr;
    void* data = nullptr;
    if (size >= detail::kImageHeaderSize && size <= SIZE_MAX) {
        // Private: in-place writes copy their page and never reach the file.
        // No swap is reserved for those copies, so that an image larger than
        // memory maps at all; only the few pages written need memory.
        data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
        if (data == MAP_FAILED) {
            std::printf("Error reading file: %s\n", std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
    }
    ::close(fd); // the mapping keeps the file
    NorlVectorDb* db = data ? load(data, size, unmapImage, nullptr) : nullptr;
    if (!db) std::printf("failed!\nNorldb can not open invalid database file!\n");
    return db;
}

u32 NorlVectorDb::getLayerCount() const { return static_cast<u32>(m_impl->layers.size()); }

NorlVectorDbLayer* NorlVectorDb::getLayer(u32 index) const {
    return index < m_impl->layers.size() ? m_impl->layers[index] : nullptr;
}

NorlVectorDbFeature* NorlVectorDb::tryGetFeature(const NorlVectorDbFeatureRef* ref) const {
    if (!ref || ref->ilayer >= m_impl->layers.size()) return nullptr;
    return m_impl->layers[ref->ilayer]->tryGetFeatureAt(ref->decodeIFeature());
}

chunk_data_t NorlVectorDb::buffer() const {
    chunk_data_t c;
    c.size = static_cast<size_t>(m_impl->size);
    c.pdata = static_cast<u8*>(m_impl->data);
    return c;
}

} // namespace ky
