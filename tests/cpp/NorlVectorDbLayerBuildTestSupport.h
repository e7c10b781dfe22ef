// Helpers shared by the layer builder tests: a stream that records every
// write, and little readers for the bytes of a posted image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <norldb/norldb.h>

namespace layertest {

typedef std::vector<std::uint8_t> Bytes;

// Keeps every byte written and the length of every write call.
class CollectStream : public ky::WriteStream {
public:
    void write(void* data, size_t len) override {
        pieces.push_back(len);
        const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + len);
    }
    Bytes bytes;
    std::vector<size_t> pieces;
};

template <typename T>
T le(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

inline Bytes post(ky::NorlVectorDbBuild& build) {
    CollectStream s;
    build.post(&s);
    return s.bytes;
}

// Positions inside one layer block of a posted image.
struct Block {
    size_t start;
    const Bytes* image;

    std::uint64_t value64(size_t at) const { return le<std::uint64_t>(*image, start + at); }
    std::uint16_t fieldCount() const { return le<std::uint16_t>(*image, start + 70); }
    std::uint32_t featureCount() const { return le<std::uint32_t>(*image, start + 64); }
    size_t field(size_t i) const { return start + 144 + 56 * i; }
    std::uint64_t fieldSize(size_t i) const { return le<std::uint64_t>(*image, field(i) + 40); }
    std::uint64_t fieldOffset(size_t i) const { return le<std::uint64_t>(*image, field(i) + 48); }
    size_t dataBase() const { return start + 144 + 56 * fieldCount(); }
    size_t geometry() const { return dataBase(); }
    size_t geometrySize() const { return static_cast<size_t>(value64(112)); }
    size_t rows() const { return dataBase() + static_cast<size_t>(value64(112)); }
    size_t utf8Table() const { return dataBase() + static_cast<size_t>(value64(120)); }
    size_t wideTable() const { return dataBase() + static_cast<size_t>(value64(128)); }
    size_t size() const { return static_cast<size_t>(value64(136)); }
    size_t end() const { return start + size(); }
    Bytes geometryBytes() const {
        return Bytes(image->begin() + static_cast<long>(geometry()),
                     image->begin() + static_cast<long>(geometry() + geometrySize()));
    }
};

// Layer block `index` of an image (blocks follow the 20-byte image header).
inline Block block(const Bytes& image, int index = 0) {
    Block b{20, &image};
    for (int i = 0; i < index; ++i) b.start += b.size();
    return b;
}

inline Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

} // namespace layertest
