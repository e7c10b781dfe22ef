// Where every fixed part of an image sits: the image header, the layer block
// header, the field definition record, the heads of the list and string-column
// blocks and the parts of a geometry chunk. The reader and the writer both
// go through the load and store functions here, so an offset is written down
// once. (The test image writer keeps its own copy on purpose: it checks this
// one.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <norldb/NorlDbTypes.h>

#include "ByteOrder.h"

namespace ky {
namespace detail {

// ---- image header: magic, layer count, then the layer blocks

// Fifteen characters and the zero byte: the 16 bytes an image starts with.
constexpr char kImageMagic[16] = "NORLVectorDB0.1";
constexpr std::size_t kImageLayerCountAt = 16; // u32
constexpr std::size_t kImageHeaderSize = 20;

// ---- layer block header (144 bytes); the name takes the first 64

constexpr std::size_t kBlockNameSize = 64; // zero-terminated inside
constexpr std::size_t kBlockHeaderSize = 144;
// Stored geometry type of a layer of type gtNone.
constexpr u16 kStoredNoGeometry = 0xFFFF;

// The header's numbers, everything but the name. The three section offsets
// count from the data base, the first byte after the field definitions.
struct BlockHeader {
    u32 featureCount = 0;
    u16 geometryType = 0; // kStoredNoGeometry for gtNone
    u16 fieldCount = 0;
    u16 coordFormat = 0;
    u8 featureBoxes = 0; // chunks of lines and polygons start with a box
    u8 wideIndexes = 0;  // string indexes in rows are 32 bits wide
    u16 listCount = 0;
    double extent[4] = {0, 0, 0, 0};  // min x, min y, max x, max y
    std::uint64_t rowTableOffset = 0; // also the size of the geometry area
    std::uint64_t utf8TableOffset = 0;
    std::uint64_t wideTableOffset = 0;
    std::uint64_t blockSize = 0; // header included

    static BlockHeader load(const u8* block) {
        BlockHeader h;
        h.featureCount = loadLE<u32>(block + 64);
        h.geometryType = loadLE<u16>(block + 68);
        h.fieldCount = loadLE<u16>(block + 70);
        h.coordFormat = loadLE<u16>(block + 72);
        h.featureBoxes = block[74];
        h.wideIndexes = block[75];
        h.listCount = loadLE<u16>(block + 76);
        for (std::size_t i = 0; i < 4; ++i) h.extent[i] = loadLE<double>(block + 80 + 8 * i);
        h.rowTableOffset = loadLE<std::uint64_t>(block + 112);
        h.utf8TableOffset = loadLE<std::uint64_t>(block + 120);
        h.wideTableOffset = loadLE<std::uint64_t>(block + 128);
        h.blockSize = loadLE<std::uint64_t>(block + 136);
        return h;
    }

    // Stores every number; the name and the zero padding are the caller's.
    void store(u8* block) const {
        storeLE<u32>(block + 64, featureCount);
        storeLE<u16>(block + 68, geometryType);
        storeLE<u16>(block + 70, fieldCount);
        storeLE<u16>(block + 72, coordFormat);
        block[74] = featureBoxes;
        block[75] = wideIndexes;
        storeLE<u16>(block + 76, listCount);
        for (std::size_t i = 0; i < 4; ++i) storeLE<double>(block + 80 + 8 * i, extent[i]);
        storeLE<std::uint64_t>(block + 112, rowTableOffset);
        storeLE<std::uint64_t>(block + 120, utf8TableOffset);
        storeLE<std::uint64_t>(block + 128, wideTableOffset);
        storeLE<std::uint64_t>(block + 136, blockSize);
    }
};

// ---- field definition record (56 bytes each, after the block header)

constexpr std::size_t kFieldRecordSize = 56;
constexpr std::size_t kFieldNameSize = 16; // zero-padded, not always terminated

// A field definition as the image stores it; the builder keeps its schema in
// this form.
struct FieldRecord {
    char name[kFieldNameSize];
    u16 type;
    u16 elementType;      // of a list field, else 0
    double rangeMin;      // u8n and u16n: the value of code 0
    double rangeMax;      // and of the top code
    std::uint64_t size;   // bytes in a row, 0 for a string column
    std::uint64_t offset; // within a row

    static FieldRecord load(const u8* record) {
        FieldRecord f;
        std::memcpy(f.name, record, kFieldNameSize);
        f.type = loadLE<u16>(record + 16);
        f.elementType = loadLE<u16>(record + 18);
        f.rangeMin = loadLE<double>(record + 24);
        f.rangeMax = loadLE<double>(record + 32);
        f.size = loadLE<std::uint64_t>(record + 40);
        f.offset = loadLE<std::uint64_t>(record + 48);
        return f;
    }

    // All 56 bytes, the padding zero.
    void store(u8* record) const {
        std::memset(record, 0, kFieldRecordSize);
        std::memcpy(record, name, kFieldNameSize);
        storeLE<u16>(record + 16, type);
        storeLE<u16>(record + 18, elementType);
        storeLE<double>(record + 24, rangeMin);
        storeLE<double>(record + 32, rangeMax);
        storeLE<std::uint64_t>(record + 40, size);
        storeLE<std::uint64_t>(record + 48, offset);
    }
};

// ---- sections after the rows

// Both string tables begin with their string count.
constexpr std::size_t kTableCountSize = 4; // u32

// Head of a list block; the elements follow it.
constexpr std::size_t kListHeadSize = 16;
struct ListHead {
    u32 fieldId;
    u32 width; // bytes per element
    std::uint64_t count;

    static ListHead load(const u8* p) {
        return ListHead{loadLE<u32>(p), loadLE<u32>(p + 4), loadLE<std::uint64_t>(p + 8)};
    }
    void store(u8* p) const {
        storeLE<u32>(p, fieldId);
        storeLE<u32>(p + 4, width);
        storeLE<std::uint64_t>(p + 8, count);
    }
};

// Head of a string-column block; offsetCount u32 offsets and then dataLength
// bytes follow it.
constexpr std::size_t kColumnHeadSize = 20;
struct ColumnHead {
    u32 fieldId;
    u32 tag; // always 1
    u32 offsetCount;
    std::uint64_t dataLength;

    static ColumnHead load(const u8* p) {
        return ColumnHead{loadLE<u32>(p), loadLE<u32>(p + 4), loadLE<u32>(p + 8), loadLE<std::uint64_t>(p + 12)};
    }
    void store(u8* p) const {
        storeLE<u32>(p, fieldId);
        storeLE<u32>(p + 4, tag);
        storeLE<u32>(p + 8, offsetCount);
        storeLE<std::uint64_t>(p + 12, dataLength);
    }
};

// ---- geometry chunks

// An opaque chunk (gtAny) is its u32 byte length and then the bytes.
constexpr std::size_t kRawLengthSize = 4;
// A line-string or polygon chunk: the box (when the layer has boxes), the
// part count, and per part its kind and vertex count and then the vertices.
constexpr std::size_t kChunkBoxSize = 8;  // four u16 box codes
constexpr std::size_t kPartCountSize = 2; // u16
constexpr std::size_t kPartHeadSize = 3;  // kind (u8), vertex count (u16)
// Bytes of the box at the start of a chunk: none when the layer has none.
constexpr std::size_t chunkBoxSize(bool boxes) { return boxes ? kChunkBoxSize : 0; }
// Part and vertex counts are 16 bits.
constexpr u32 kMaxChunkCount = 0xFFFF;

} // namespace detail
} // namespace ky
