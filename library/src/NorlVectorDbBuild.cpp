// The database builder front and the write streams it posts through.

#include <norldb/NorlVectorDbBuild.h>

#include <cstring>


namespace ky {

// ------------------------------------------------------------------ streams

WriteStream::~WriteStream() = default;

class MemoryStream::Impl {
public:
    ~Impl() { delete[] begin; }

    void write(const void* data, size_t len) {
        if (len == 0)
            return;
        size_t used = static_cast<size_t>(end - begin);
        size_t spare = static_cast<size_t>(capacity - end);
        if (len <= spare) {
            std::memcpy(end, data, len);
            end += len;
            return;
        }
        // Grow to at least twice the content; the first write takes exactly len.
        size_t grown = used + (used > len ? used : len);
        u8* block = new u8[grown];
        if (used)
            std::memcpy(block, begin, used);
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
    if (m_overflowed)
        return;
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

} // namespace ky
